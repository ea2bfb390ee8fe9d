// Stands in for a process of the user's own, unelevated, in the installer's
// folder: renames a program of its own over the installer's path, again and
// again, until told to stop.
//   nimbrel_test_path_rival <path> <its program> <stop file>
// Creates "<stop file>.ready" once its program first took the path, and
// ends when the stop file appears.
#include <windows.h>
// After windows.h.
#include <shellapi.h>

#include <filesystem>
#include <string>

int main() {
  // The tests' folders have names no narrow code page holds.
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argv == nullptr || argc != 4) return 2;
  const std::filesystem::path target = argv[1];
  const std::filesystem::path program = argv[2];
  const std::filesystem::path stop = argv[3];
  LocalFree(argv);
  std::filesystem::path ready = stop;
  ready += ".ready";
  bool announced = false;
  for (unsigned long round = 0; GetFileAttributesW(stop.c_str()) == INVALID_FILE_ATTRIBUTES;
       ++round) {
    std::filesystem::path copy = target;
    copy += ".rival-" + std::to_string(round);
    // A second name for the same file is quicker to make than a copy.
    if (!CreateHardLinkW(copy.c_str(), program.c_str(), nullptr) &&
        !CopyFileW(program.c_str(), copy.c_str(), TRUE)) {
      continue;
    }
    const bool moved = MoveFileExW(copy.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
    // Also after a move: renaming one name of a file over another of the same
    // file leaves both (POSIX rename, under Wine).
    DeleteFileW(copy.c_str());
    // A moment between tries, so that the rival does not starve the rest
    // of the system it runs on; still many tries in any step of the update.
    Sleep(1);
    if (!moved) continue;
    if (!announced) {
      HANDLE file = CreateFileW(ready.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
      if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
      announced = true;
    }
  }
  return 0;
}
