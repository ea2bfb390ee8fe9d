// Qt's own messages in the program's log.
#pragma once

namespace nimbrel::installer::runtime {

// Routes Qt's own log messages into the log with the target "qt" or their
// category. While `toolkit_starting` is set, a fatal Qt message (no display,
// no usable platform plugin) is reported as "Error: <reason>" on standard
// error and ends the process with exit code 1 instead of an abort.
void install_qt_log_bridge();
void set_toolkit_starting(bool starting);

}  // namespace nimbrel::installer::runtime
