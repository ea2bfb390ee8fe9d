// The window until it is closed, on the platform's toolkit: Qt on Linux, the
// system's own controls on Windows.
#pragma once

#include "services.hpp"

namespace nimbrel::installer {

// Sends what the toolkit itself reports to the program's log; once the log
// is installed and before the window is made.
void route_toolkit_log();

// Shows the window and runs it until it is closed: 0, or 1 with "Error: ..."
// on standard error when it could not be shown.
int run_window(const BackendSettings& backend);

}  // namespace nimbrel::installer
