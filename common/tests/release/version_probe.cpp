// Stands in for an installer build in the Windows self-update tests: prints
// the line a test appended to a copy of this program after a marker, as the
// shell scripts of the Linux tests print theirs. The marker is kept apart in
// the program itself, so that only an appended one is found.
#include <windows.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

int main() {
  wchar_t own[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, own, MAX_PATH);
  std::ifstream in(std::filesystem::path(std::wstring(own, length)), std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(in), {}};
  std::string marker = "\n#nimbrel-build";
  marker += ": ";
  const std::size_t at = bytes.rfind(marker);
  if (at == std::string::npos) return 1;
  std::fputs(bytes.substr(at + marker.size()).c_str(), stdout);
  return 0;
}
