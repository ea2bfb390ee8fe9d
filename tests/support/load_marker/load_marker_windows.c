/* A DLL that leaves a line, its own path as UTF-8, in the file
   NIMBREL_TEST_LOAD_MARKER names whenever a process loads it: the code a
   user would plant for an elevated program to load. Only the system's
   functions, which DllMain may call. */
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE self, DWORD reason, LPVOID reserved) {
  (void)reserved;
  if (reason != DLL_PROCESS_ATTACH) return TRUE;
  WCHAR marker[MAX_PATH];
  const DWORD marker_length =
      GetEnvironmentVariableW(L"NIMBREL_TEST_LOAD_MARKER", marker, MAX_PATH);
  if (marker_length == 0 || marker_length >= MAX_PATH) return TRUE;
  WCHAR name[MAX_PATH];
  const DWORD name_length = GetModuleFileNameW(self, name, MAX_PATH);
  char line[4 * MAX_PATH + 2];
  int line_length = WideCharToMultiByte(CP_UTF8, 0, name, (int)name_length, line,
                                        (int)sizeof line - 2, NULL, NULL);
  if (line_length <= 0) line_length = 0;
  line[line_length++] = '\r';
  line[line_length++] = '\n';
  HANDLE file = CreateFileW(marker, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
  if (file == INVALID_HANDLE_VALUE) return TRUE;
  DWORD written = 0;
  WriteFile(file, line, (DWORD)line_length, &written, NULL);
  CloseHandle(file);
  return TRUE;
}
