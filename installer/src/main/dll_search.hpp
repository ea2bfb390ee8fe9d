// Where the program's DLLs come from once main runs.
#pragma once

namespace nimbrel::installer {

// On Windows: every later DLL search of the process, the program's delay
// loads and the system's own loads among them, looks in the system folder
// only, never in the program's folder (usually the Downloads folder, which
// the user's unelevated processes can write) nor the current folder or PATH.
// Ends the process with 101 when the system refuses. Elsewhere: nothing.
// Call it first in main, before anything can load a DLL.
void load_dlls_from_system_folder_only();

}  // namespace nimbrel::installer
