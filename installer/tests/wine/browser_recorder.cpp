// Stands in for the browser the shell starts:
//
//   nimbrel_test_browser_recorder.exe RECORD [arguments...]
//
// writes the arguments after RECORD, one a line after their count, as UTF-8,
// into the file RECORD, and the id of the process that started it into
// RECORD.parent. The record's name comes on the command line registered for
// the scheme, not from the environment: a browser the desktop shell starts
// has the shell's environment, not its requester's.
#include <windows.h>
// After windows.h, which they need.
#include <shellapi.h>
#include <tlhelp32.h>

#include <string>

namespace {

DWORD parent_process_id() {
  const DWORD self = GetCurrentProcessId();
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return 0;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  DWORD parent = 0;
  for (BOOL more = Process32FirstW(snapshot, &entry); more;
       more = Process32NextW(snapshot, &entry)) {
    if (entry.th32ProcessID == self) parent = entry.th32ParentProcessID;
  }
  CloseHandle(snapshot);
  return parent;
}

std::string utf8(const std::wstring& text) {
  const int length = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0, nullptr, nullptr);
  std::string bytes(static_cast<std::size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), bytes.data(), length,
                      nullptr, nullptr);
  return bytes;
}

// Written whole under a temporary name, then renamed, so the test never
// reads half a file.
bool write_whole(const std::wstring& path, const std::string& bytes) {
  const std::wstring partial = path + L".partial";
  HANDLE file = CreateFileW(partial.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
  CloseHandle(file);
  return MoveFileExW(partial.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
}

}  // namespace

int main() {
  int count = 0;
  wchar_t** arguments = CommandLineToArgvW(GetCommandLineW(), &count);
  if (arguments == nullptr || count < 2) return 2;
  const std::wstring record = arguments[1];
  std::wstring text = std::to_wstring(count - 2);
  for (int i = 2; i < count; ++i) text += L"\n" + std::wstring(arguments[i]);
  LocalFree(arguments);
  // The parent first: the record's arrival tells the test both are there.
  if (!write_whole(record + L".parent", std::to_string(parent_process_id()))) return 3;
  return write_whole(record, utf8(text)) ? 0 : 4;
}
