// A DLL that an attacker would plant beside the program under a system DLL's
// name. Loading it leaves a marker file beside it (its own path with
// ".loaded" appended) and refuses to go on, so the planted-DLL test sees any
// load of it whatever the program does next.
#include <windows.h>

#include <string>

BOOL WINAPI DllMain(HINSTANCE self, DWORD reason, LPVOID) {
  if (reason != DLL_PROCESS_ATTACH) return TRUE;
  std::wstring marker(MAX_PATH, L'\0');
  const DWORD length = GetModuleFileNameW(self, marker.data(), MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return FALSE;
  marker.resize(length);
  marker += L".loaded";
  const HANDLE file = CreateFileW(marker.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
  return FALSE;
}
