// What the fatal-error handler needs of the platform: catching the faults
// that end a process (signals on POSIX, unhandled exceptions on Windows),
// capturing the call stack, and ending the process at once.
#pragma once

#include <string>
#include <string_view>

namespace nimbrel::common::fatal_platform {

// Called with the fault's description on the thread that reports it; never
// returns.
using FaultReporter = void (*)(std::string_view payload) noexcept;

// Routes every fatal fault to `report`, on any thread, including a stack
// overflow on the installing thread. Call once.
void install_fault_handlers(FaultReporter report) noexcept;

// Loads what capturing the call stack needs now rather than inside a fault.
void prepare_backtrace() noexcept;

// The calling thread's call stack, one "\n  <n>: <frame>" piece per frame.
std::string backtrace_text();

// Ends the process with `exit_code` after `seconds`, whatever the reporting
// thread is doing: the last resort if the report itself hangs (a lock held
// by the faulting code).
void start_watchdog(unsigned seconds, int exit_code) noexcept;

void write_stderr(std::string_view text) noexcept;

// Ends the process with `exit_code` at once: no destructors, no exit
// handlers, which may depend on the state the fault broke.
[[noreturn]] void end_process(int exit_code) noexcept;

// For a second thread that faults while the first reports.
[[noreturn]] void wait_forever() noexcept;

}  // namespace nimbrel::common::fatal_platform
