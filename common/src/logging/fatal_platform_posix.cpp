/*
 * Catches fatal signals, captures stacks and ends the process on POSIX. install_fault_handlers
 * stores the reporter and gives the installing thread a spare stack. It then sends the five fatal
 * signals to on_fatal_signal, which hands the signal's text to the reporter. backtrace_text goes
 * through execinfo and demangles each frame, and start_watchdog arms SIGALRM so that on_watchdog
 * calls _exit. The two file-scope values are written before the handler that reads them is
 * registered or armed.
 */
#include <cxxabi.h>
#include <execinfo.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cstdlib>

#include "fatal_platform.hpp"

namespace nimbrel::common::fatal_platform {

namespace {

constexpr std::size_t kMaxFrames = 128;
// Only these signals get on_fatal_signal; every other signal keeps the handling it had.
constexpr std::array<int, 5> kFatalSignals = {SIGSEGV, SIGABRT, SIGFPE, SIGILL, SIGBUS};

FaultReporter reporter = nullptr;
int watchdog_exit_code = 0;

// "prog(_ZN1a1bEv+0x39) [0x55]" becomes "prog(a::b()+0x39) [0x55]".
std::string readable_frame(std::string_view frame) {
  // Only the name between '(' and the first '+' after it is demangled. A frame with no '(', no
  // '+', or an empty name such as "prog(+0x1a) [0x55]" comes back unchanged.
  const auto open = frame.find('(');
  const auto plus = frame.find('+', open);
  if (open == std::string_view::npos || plus == std::string_view::npos || plus == open + 1) {
    return std::string(frame);
  }
  const std::string mangled(frame.substr(open + 1, plus - open - 1));
  int status = -1;
  // A nonzero status, as for an unmangled C name like "main", leaves the frame as it was.
  char* demangled = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
  if (status != 0 || demangled == nullptr) return std::string(frame);
  std::string text(frame.substr(0, open + 1));
  text += demangled;
  text += frame.substr(plus);
  // The demangler's result is malloc'd, so it is freed once its text has been copied.
  std::free(demangled);
  return text;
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

// Runs with every other signal blocked. The reporter never returns, so neither does this handler.
extern "C" void on_fatal_signal(int signal_number) {
  reporter(signal_payload(signal_number));
}

// _exit rather than exit: no exit handlers or destructors run inside a signal handler.
extern "C" void on_watchdog(int) {
  ::_exit(watchdog_exit_code);
}

}  // namespace

void install_fault_handlers(FaultReporter report) noexcept {
  reporter = report;
  // A stack overflow leaves no stack to report on: give this thread a spare.
  static std::array<char, 128 * 1024> spare_stack;
  // sigaltstack applies only to the calling thread, so other threads get no spare stack from this
  // call. The static array lives as long as the process.
  stack_t spare{};
  spare.ss_sp = spare_stack.data();
  spare.ss_size = spare_stack.size();
  ::sigaltstack(&spare, nullptr);

  struct sigaction action {};
  action.sa_handler = on_fatal_signal;
  action.sa_flags = SA_ONSTACK;
  // A full mask keeps any other signal from interrupting the report while a handler runs.
  sigfillset(&action.sa_mask);
  for (int signal_number : kFatalSignals) ::sigaction(signal_number, &action, nullptr);
}

void prepare_backtrace() noexcept {
  // The first call loads the unwinder.
  std::array<void*, 1> warm_up{};
  ::backtrace(warm_up.data(), 1);
}

std::string backtrace_text() {
  // At most kMaxFrames frames are taken; a deeper stack loses its outermost frames.
  std::array<void*, kMaxFrames> frames{};
  const int count = ::backtrace(frames.data(), static_cast<int>(frames.size()));
  // One malloc'd block holds the pointers and their strings, freed by the single free below. When
  // it is null, every frame shows "?".
  char** symbols = ::backtrace_symbols(frames.data(), count);
  std::string text;
  for (int i = 0; i < count; ++i) {
    text += "\n  ";
    text += std::to_string(i);
    text += ": ";
    text += symbols != nullptr ? readable_frame(symbols[i]) : std::string("?");
  }
  std::free(symbols);
  return text;
}

void start_watchdog(unsigned seconds, int exit_code) noexcept {
  watchdog_exit_code = exit_code;
  struct sigaction watchdog {};
  watchdog.sa_handler = on_watchdog;
  ::sigaction(SIGALRM, &watchdog, nullptr);
  ::alarm(seconds);
}

void write_stderr(std::string_view text) noexcept {
  // write may take fewer bytes than asked, hence the loop. An error or a zero count ends it, and
  // the rest stays unwritten.
  while (!text.empty()) {
    const ssize_t written = ::write(STDERR_FILENO, text.data(), text.size());
    if (written <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

void end_process(int exit_code) noexcept {
  ::_exit(exit_code);
}

void wait_forever() noexcept {
  // pause returns after each caught signal's handler, so the loop waits again.
  for (;;) ::pause();
}

}  // namespace nimbrel::common::fatal_platform
