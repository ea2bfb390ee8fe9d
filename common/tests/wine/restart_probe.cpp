// Started by the restart test in place of a new installer build: writes how
// it was started into report.txt beside itself, then ends.
#include <windows.h>

#include <filesystem>
#include <fstream>

namespace {

const char* kind_of(DWORD which) {
  HANDLE handle = GetStdHandle(which);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return "none";
  DWORD mode = 0;
  if (GetConsoleMode(handle, &mode)) return "console";
  switch (GetFileType(handle)) {
    case FILE_TYPE_CHAR:
      return "device";  // the null device, not being a console
    case FILE_TYPE_PIPE:
      return "pipe";
    case FILE_TYPE_DISK:
      return "file";
    default:
      return "unknown";
  }
}

}  // namespace

int main(int argc, char**) {
  wchar_t buffer[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, buffer, MAX_PATH);
  const std::filesystem::path folder =
      std::filesystem::path(std::wstring(buffer, length)).parent_path();
  {
    std::ofstream report(folder / "report.tmp", std::ios::binary);
    report << "arguments=" << argc - 1 << "\nstdout=" << kind_of(STD_OUTPUT_HANDLE)
           << "\nstderr=" << kind_of(STD_ERROR_HANDLE) << "\n";
  }
  // Renamed into place so the test never reads half a report.
  std::filesystem::rename(folder / "report.tmp", folder / "report.txt");
  return 0;
}
