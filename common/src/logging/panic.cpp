/*
 * Turns a panic, an uncaught exception or a fault passed in by the platform handlers into one
 * fatal report, then ends the process with kFatalExitCode. install_fatal_handler reads the
 * backtrace setting, sets the terminate and fault handlers, and marks itself installed last. A
 * panic before that goes straight to stderr through fatal_before_logging. report lets only the
 * first reporting thread through, starts a watchdog and logs the payload, location and backtrace
 * or note as one Error event. It then waits up to kFlushTimeout for the writer; with no sink
 * installed it writes one plain line to stderr instead.
 */
#include "nimbrel/common/logging/panic.hpp"

#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "nimbrel/common/environment.hpp"
#include "fatal_platform.hpp"
#include "nimbrel/common/build_config.hpp"
#include "nimbrel/common/logging/setup.hpp"

namespace nimbrel::common {

namespace {

using namespace std::chrono_literals;

// The writer gets this long to write what is queued before the process ends.
constexpr auto kFlushTimeout = 1000ms;
// Last resort if the report itself hangs (a lock held by the faulting code).
constexpr unsigned kWatchdogSeconds = 5;

// Stored last in install_fatal_handler with release, so a panic that reads true also sees
// capture_backtrace.
std::atomic<bool> handler_installed{false};
std::atomic<bool> capture_backtrace{false};
std::atomic<bool> report_started{false};
// Set on entry to report, so a fault raised inside the report ends the process at once instead of
// reporting again.
thread_local bool reporting_on_this_thread = false;

std::string number_text(std::uint_least32_t value) {
  char digits[16];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
  return std::string(digits, end);
}

std::string note_text() {
  return "run with `" + std::string(build::kBacktraceEnv) +
         "=1` environment variable to display a backtrace";
}

[[noreturn]] void report(std::string_view payload, std::string_view location) noexcept {
  // Failed inside the report.
  if (reporting_on_this_thread) fatal_platform::end_process(kFatalExitCode);
  reporting_on_this_thread = true;
  // Another thread is reporting and will end the process.
  if (report_started.exchange(true)) fatal_platform::wait_forever();
  fatal_platform::start_watchdog(kWatchdogSeconds, kFatalExitCode);

  // With no sink, a panic "boom" at "a.cpp:3:5" prints "Fatal error: boom at a.cpp:3:5".
  if (log::detail::installed_sink.load(std::memory_order_acquire) == nullptr) {
    std::string text = "Fatal error: " + std::string(payload);
    if (!location.empty()) text += " at " + std::string(location);
    fatal_platform::write_stderr(text + "\n");
    fatal_platform::end_process(kFatalExitCode);
  }
  std::vector<log::Field> fields;
  fields.push_back({"panic.payload", std::string(payload)});
  if (!location.empty()) fields.push_back({"panic.location", std::string(location)});
  if (capture_backtrace.load(std::memory_order_relaxed)) {
    fields.push_back({"panic.backtrace", log::Display{fatal_platform::backtrace_text()}});
  } else {
    fields.push_back({"panic.note", note_text()});
  }
  log::write_fields(log::Level::Error, kPanicTarget, "A panic occurred", fields);
  // Waits until the writer has written every position claimed so far, or until kFlushTimeout
  // passes.
  logging::flush_installed(kFlushTimeout);
  fatal_platform::end_process(kFatalExitCode);
}

void on_fault(std::string_view payload) noexcept {
  report(payload, {});
}

[[noreturn]] void on_terminate() noexcept {
  std::string payload = "terminate called without an active exception";
  // Non-null only when terminate runs while an exception is active; rethrowing it is the way to
  // read its text.
  if (std::exception_ptr current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      payload = std::string("uncaught exception: ") + e.what();
    } catch (...) {
      payload = "uncaught exception of an unknown type";
    }
  }
  report(payload, {});
}

}  // namespace

void fatal_before_logging(std::string_view message) noexcept {
  // std::_Exit skips the usual flushing of C streams, so they are flushed here first.
  std::fflush(nullptr);
  fatal_platform::write_stderr("Fatal error: " + std::string(message) + "\n");
  std::_Exit(kFatalExitCode);
}

void install_fatal_handler() noexcept {
  const auto backtrace_setting = environment_value(build::kBacktraceEnv);
  // Any value but "0" turns it on, so both `=1` and `=yes` capture a backtrace.
  const bool capture = backtrace_setting.has_value() && *backtrace_setting != "0";
  capture_backtrace.store(capture, std::memory_order_relaxed);
  if (capture) fatal_platform::prepare_backtrace();
  std::set_terminate(on_terminate);
  fatal_platform::install_fault_handlers(on_fault);
  handler_installed.store(true, std::memory_order_release);
}

void panic(std::string_view message, std::source_location where) noexcept {
  const std::string location = std::string(where.file_name()) + ":" + number_text(where.line()) +
                               ":" + number_text(where.column());
  if (!handler_installed.load(std::memory_order_acquire)) {
    fatal_before_logging(std::string(message) + " at " + location);
  }
  report(message, location);
}

}  // namespace nimbrel::common
