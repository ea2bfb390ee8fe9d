// Stands in for the browser the shell starts: writes the arguments it was
// given, one a line after their count, as UTF-8, into the file named by
// NIMBREL_TEST_BROWSER_RECORD.
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <string>

int main() {
  wchar_t record[MAX_PATH];
  if (GetEnvironmentVariableW(L"NIMBREL_TEST_BROWSER_RECORD", record, MAX_PATH) == 0) return 2;
  int count = 0;
  wchar_t** arguments = CommandLineToArgvW(GetCommandLineW(), &count);
  std::wstring text = std::to_wstring(count - 1);
  for (int i = 1; i < count; ++i) text += L"\n" + std::wstring(arguments[i]);
  LocalFree(arguments);

  const int length = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0, nullptr, nullptr);
  std::string utf8(static_cast<std::size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), utf8.data(), length,
                      nullptr, nullptr);
  // Written whole under a temporary name, then renamed, so the test never
  // reads half a record.
  const std::wstring partial = std::wstring(record) + L".partial";
  HANDLE file = CreateFileW(partial.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 3;
  DWORD written = 0;
  WriteFile(file, utf8.data(), static_cast<DWORD>(utf8.size()), &written, nullptr);
  CloseHandle(file);
  return MoveFileExW(partial.c_str(), record, MOVEFILE_REPLACE_EXISTING) ? 0 : 4;
}
