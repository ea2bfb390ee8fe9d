#include <windows.h>

#include <string>

#include "dll_search.hpp"
#include "nimbrel/common/logging/panic.hpp"

namespace nimbrel::installer {

void load_dlls_from_system_folder_only() {
  if (!SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32)) {
    // Going on would load the delay-loaded DLLs through the default search,
    // the program's folder first.
    common::fatal_before_logging(
        "the DLL search could not be restricted to the system folder (error " +
        std::to_string(GetLastError()) + ")");
  }
}

}  // namespace nimbrel::installer
