// Stands in for nimbrel-installer.exe where a test must start the program
// without running the installer: it carries the program's own
// resource object (manifest, icon, version) and reports what the system made
// of the manifest when it started it, one "name=value" a line.
#include <windows.h>

#include <cstdio>

namespace {

// What the process's DPI awareness is: 0 unaware, 1 system, 2 per monitor
// (Windows 10 and later; looked up at run time, as older headers lack it).
int dpi_awareness() {
  using GetContext = HANDLE(WINAPI*)();
  using GetAwareness = int(WINAPI*)(HANDLE);
  const HMODULE user32 = LoadLibraryW(L"user32.dll");
  if (user32 == nullptr) return -1;
  // Through void*: the system's FARPROC names no parameters.
  const auto get_context = reinterpret_cast<GetContext>(
      reinterpret_cast<void*>(GetProcAddress(user32, "GetThreadDpiAwarenessContext")));
  const auto get_awareness = reinterpret_cast<GetAwareness>(
      reinterpret_cast<void*>(GetProcAddress(user32, "GetAwarenessFromDpiAwarenessContext")));
  if (get_context == nullptr || get_awareness == nullptr) return -1;
  return get_awareness(get_context());
}

int elevated() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return -1;
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  const BOOL read = GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size);
  CloseHandle(token);
  return read ? static_cast<int>(elevation.TokenIsElevated != 0) : -1;
}

}  // namespace

int main() {
  std::printf("code_page=%u\ndpi_awareness=%d\nelevated=%d\n", GetACP(), dpi_awareness(),
              elevated());
  return 0;
}
