// Stands in for an installer build started by the restart in the Windows
// self-update tests: appends the name it was built with to the file named by
// NIMBREL_TEST_BUILD_REPORT. The name is compiled in, so the program tells
// which build runs without reading its file, which may have been replaced
// since it started.
#include <windows.h>

#include <cstdlib>
#include <string>

int main() {
  // The tests' folders have names no narrow code page holds.
  const wchar_t* report = _wgetenv(L"NIMBREL_TEST_BUILD_REPORT");
  if (report == nullptr) return 2;
  HANDLE out = CreateFileW(report, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (out == INVALID_HANDLE_VALUE) return 3;
  const std::string line = std::string(NIMBREL_TEST_BUILD_NAME) + "\n";
  DWORD written = 0;
  const bool wrote =
      WriteFile(out, line.data(), static_cast<DWORD>(line.size()), &written, nullptr) != 0;
  CloseHandle(out);
  return wrote && written == line.size() ? 0 : 4;
}
