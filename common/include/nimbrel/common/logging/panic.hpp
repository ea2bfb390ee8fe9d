// Fatal errors: what ends the installer with exit code 101.
//
// Once `install_fatal_handler()` has run, a fatal error on any thread (a
// `panic` call, an exception nobody caught, or a SIGSEGV, SIGABRT, SIGFPE,
// SIGILL or SIGBUS) writes one ERROR event "A panic occurred" under the
// target `nimbrel_installer` with the fields
//   panic.payload    the fatal message,
//   panic.location   "file:line:column" of the failing statement, when known
//                    (a `panic` call; not for exceptions or signals),
//   panic.backtrace  the call stack, when NIMBREL_BACKTRACE is set and not "0",
//   panic.note       otherwise, how to get the call stack;
// prints nothing on the console, waits a bounded time for the log writer to
// write what is queued, and ends the process with exit code 101.
#pragma once

#include <source_location>
#include <string_view>

#include "nimbrel/common/log.hpp"

namespace nimbrel::common {

inline constexpr int kFatalExitCode = 101;
inline constexpr std::string_view kPanicTarget = log::targets::kInstaller;

// For the steps before logging exists: writes "Fatal error: <message>" and a
// line end to standard error and ends the process with exit code 101.
[[noreturn]] void fatal_before_logging(std::string_view message) noexcept;

// Replaces the process's handlers of uncaught exceptions and fatal signals.
// Install the log sink first: the handler reports through it.
void install_fatal_handler() noexcept;

// Ends the process as a fatal error at the caller's statement. Before the
// handler is installed the message (with the location) goes to standard
// error instead, as with `fatal_before_logging`.
[[noreturn]] void panic(std::string_view message,
                        std::source_location where = std::source_location::current()) noexcept;

}  // namespace nimbrel::common
