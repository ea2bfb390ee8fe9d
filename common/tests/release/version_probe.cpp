// Stands in for an installer build in the Windows self-update tests: prints
// the line a test appended to a copy of this program after a marker, as the
// shell scripts of the Linux tests print theirs. The marker is kept apart in
// the program itself, so that only an appended one is found.
#include <windows.h>

#include <cstdio>
#include <string>

int main() {
  wchar_t own[MAX_PATH];
  GetModuleFileNameW(nullptr, own, MAX_PATH);
  // Delete sharing too: the update that placed this build may still hold it
  // open for renaming.
  HANDLE in = CreateFileW(own, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                          nullptr, OPEN_EXISTING, 0, nullptr);
  if (in == INVALID_HANDLE_VALUE) return 1;
  std::string bytes;
  char buffer[1 << 16];
  DWORD read = 0;
  while (ReadFile(in, buffer, sizeof buffer, &read, nullptr) && read > 0)
    bytes.append(buffer, read);
  CloseHandle(in);
  std::string marker = "\n#nimbrel-build";
  marker += ": ";
  const std::size_t at = bytes.rfind(marker);
  if (at == std::string::npos) return 1;
  std::fputs(bytes.substr(at + marker.size()).c_str(), stdout);
  return 0;
}
