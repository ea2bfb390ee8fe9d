#include "dll_search.hpp"

namespace nimbrel::installer {

// The dynamic loader of Linux never looks for libraries in the program's
// own folder (the program carries no $ORIGIN search path).
void load_dlls_from_system_folder_only() {}

}  // namespace nimbrel::installer
