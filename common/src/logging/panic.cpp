#include "nimbrel/common/logging/panic.hpp"

#include <cxxabi.h>
#include <execinfo.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "nimbrel/common/build_config.hpp"
#include "nimbrel/common/logging/setup.hpp"

namespace nimbrel::common {

namespace {

using namespace std::chrono_literals;

// The writer gets this long to write what is queued before the process ends.
constexpr auto flush_timeout = 1000ms;
// Last resort if the report itself hangs (a lock held by the faulting code).
constexpr unsigned watchdog_seconds = 5;
constexpr std::size_t max_frames = 128;

std::atomic<bool> handler_installed{false};
std::atomic<bool> capture_backtrace{false};
std::atomic<bool> report_started{false};
thread_local bool reporting_on_this_thread = false;

constexpr std::array<int, 5> fatal_signals = {SIGSEGV, SIGABRT, SIGFPE, SIGILL, SIGBUS};

void write_stderr(std::string_view text) noexcept {
  while (!text.empty()) {
    const ssize_t written = ::write(STDERR_FILENO, text.data(), text.size());
    if (written <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

std::string number_text(std::uint_least32_t value) {
  char digits[16];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
  return std::string(digits, end);
}

// "prog(_ZN1a1bEv+0x39) [0x55]" becomes "prog(a::b()+0x39) [0x55]".
std::string readable_frame(std::string_view frame) {
  const auto open = frame.find('(');
  const auto plus = frame.find('+', open);
  if (open == std::string_view::npos || plus == std::string_view::npos || plus == open + 1) {
    return std::string(frame);
  }
  const std::string mangled(frame.substr(open + 1, plus - open - 1));
  int status = -1;
  char* demangled = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
  if (status != 0 || demangled == nullptr) return std::string(frame);
  std::string text(frame.substr(0, open + 1));
  text += demangled;
  text += frame.substr(plus);
  std::free(demangled);
  return text;
}

std::string backtrace_text() {
  std::array<void*, max_frames> frames{};
  const int count = ::backtrace(frames.data(), static_cast<int>(frames.size()));
  char** symbols = ::backtrace_symbols(frames.data(), count);
  std::string text;
  for (int i = 0; i < count; ++i) {
    text += "\n  ";
    text += number_text(static_cast<std::uint_least32_t>(i));
    text += ": ";
    text += symbols != nullptr ? readable_frame(symbols[i]) : std::string("?");
  }
  std::free(symbols);
  return text;
}

std::string note_text() {
  return "run with `" + std::string(build::backtrace_env) +
         "=1` environment variable to display a backtrace";
}

extern "C" void on_watchdog(int) {
  ::_exit(fatal_exit_code);
}

[[noreturn]] void report(std::string_view payload, std::string_view location) noexcept {
  if (reporting_on_this_thread) ::_exit(fatal_exit_code);  // failed inside the report
  reporting_on_this_thread = true;
  if (report_started.exchange(true)) {
    // Another thread is reporting and will end the process.
    for (;;) ::pause();
  }
  struct sigaction watchdog {};
  watchdog.sa_handler = on_watchdog;
  ::sigaction(SIGALRM, &watchdog, nullptr);
  ::alarm(watchdog_seconds);

  if (log::detail::installed_sink.load(std::memory_order_acquire) == nullptr) {
    std::string text = "Fatal error: " + std::string(payload);
    if (!location.empty()) text += " at " + std::string(location);
    write_stderr(text + "\n");
    ::_exit(fatal_exit_code);
  }
  std::vector<log::Field> fields;
  fields.push_back({"panic.payload", std::string(payload)});
  if (!location.empty()) fields.push_back({"panic.location", std::string(location)});
  if (capture_backtrace.load(std::memory_order_relaxed)) {
    fields.push_back({"panic.backtrace", log::Display{backtrace_text()}});
  } else {
    fields.push_back({"panic.note", note_text()});
  }
  log::write_fields(log::Level::Error, panic_target, "A panic occurred", fields);
  logging::flush_installed(flush_timeout);
  ::_exit(fatal_exit_code);
}

std::string_view signal_payload(int signal_number) {
  switch (signal_number) {
    case SIGSEGV:
      return "fatal signal SIGSEGV (invalid memory access)";
    case SIGABRT:
      return "fatal signal SIGABRT (aborted)";
    case SIGFPE:
      return "fatal signal SIGFPE (arithmetic error)";
    case SIGILL:
      return "fatal signal SIGILL (illegal instruction)";
    case SIGBUS:
      return "fatal signal SIGBUS (bus error)";
    default:
      return "fatal signal";
  }
}

extern "C" void on_fatal_signal(int signal_number) {
  report(signal_payload(signal_number), {});
}

[[noreturn]] void on_terminate() noexcept {
  std::string payload = "terminate called without an active exception";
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
  std::fflush(nullptr);
  write_stderr("Fatal error: " + std::string(message) + "\n");
  std::_Exit(fatal_exit_code);
}

void install_fatal_handler() noexcept {
  const char* backtrace_setting = std::getenv(std::string(build::backtrace_env).c_str());
  const bool capture = backtrace_setting != nullptr && std::string_view(backtrace_setting) != "0";
  capture_backtrace.store(capture, std::memory_order_relaxed);
  if (capture) {
    // The first call loads the unwinder; do it now rather than inside a fault.
    std::array<void*, 1> warm_up{};
    ::backtrace(warm_up.data(), 1);
  }
  std::set_terminate(on_terminate);

  // A stack overflow leaves no stack to report on: give this thread a spare.
  static std::array<char, 128 * 1024> spare_stack;
  stack_t spare{};
  spare.ss_sp = spare_stack.data();
  spare.ss_size = spare_stack.size();
  ::sigaltstack(&spare, nullptr);

  struct sigaction action {};
  action.sa_handler = on_fatal_signal;
  action.sa_flags = SA_ONSTACK;
  sigfillset(&action.sa_mask);
  for (int signal_number : fatal_signals) ::sigaction(signal_number, &action, nullptr);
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
