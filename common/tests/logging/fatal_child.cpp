// A small program that sets up logging like the installer's start-up and
// then dies in the way its first argument names, for the fatal-error tests.
//   fatal_child <mode> <log folder>
#ifdef _WIN32
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>
#endif

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "nimbrel/common/logging/panic.hpp"
#include "nimbrel/common/logging/setup.hpp"

namespace {

namespace logging = nimbrel::common::logging;
namespace log = nimbrel::log;
using nimbrel::common::fatal_before_logging;
using nimbrel::common::panic;

// Lines queued just before the fatal error; all of them must reach the file.
constexpr int kLinesBefore = 2000;

volatile int* volatile nowhere = nullptr;
volatile int zero = 0;
volatile int ten = 10;
volatile int never = -1;

// Each call hands its frame to the next, through a pointer the compiler
// cannot see through, so it can neither drop the frame nor turn the
// recursion into a loop.
int recurse(volatile int* caller_frame);
int (*volatile recurse_again)(volatile int*) = recurse;
int recurse(volatile int* caller_frame) {
  volatile int frame[128];
  frame[0] = caller_frame[0] + 1;  // the depth
  if (frame[0] == never) return 0;
  return recurse_again(frame) + frame[1];
}

[[noreturn]] void die(std::string_view mode) {
  if (mode == "panic") panic("boom");
  if (mode == "panic-on-thread") {
    std::thread([] { panic("boom on a worker"); }).join();
  }
  if (mode == "throw") throw std::runtime_error("nobody caught this");
  if (mode == "throw-on-thread") {
    std::thread([] { throw std::runtime_error("thrown on a worker"); }).join();
  }
  if (mode == "segfault") *nowhere = 1;
  if (mode == "segfault-on-thread") {
    std::thread([] { *nowhere = 1; }).join();
  }
  if (mode == "stack-overflow") {
    volatile int start[2] = {0, 0};
    static_cast<void>(recurse(start));
  }
#ifdef _WIN32
  // What the system raises when a thread's stack runs out (see the test).
  if (mode == "stack-overflow-raised") RaiseException(EXCEPTION_STACK_OVERFLOW, 0, 0, nullptr);
#endif
  if (mode == "abort") std::abort();
  if (mode == "divide") {
    volatile int result = ten / zero;
    (void)result;
  }
  std::_Exit(3);
}

}  // namespace

// The log folder, whatever characters its name holds: on Windows the narrow
// arguments go through the code page, so the folder is read from the wide
// command line.
std::filesystem::path log_folder(char** argv) {
#ifdef _WIN32
  static_cast<void>(argv);
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  std::filesystem::path folder =
      count > 2 ? std::filesystem::path(wide[2]) : std::filesystem::path();
  LocalFree(wide);
  return folder;
#else
  return argv[2];
#endif
}

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::string_view mode = argv[1];
  if (mode == "before-logging") fatal_before_logging("log dir to be created: Permission denied");

  auto opened = logging::open_log_writer(log_folder(argv));
  if (!opened) fatal_before_logging("Failed to open the log file: " + opened.error());
  auto filter = logging::parse_filter(logging::filter_env_value());
  if (!filter) fatal_before_logging("Invalid log filter: " + filter.error());
  if (auto done = logging::install(opened->writer, *std::move(filter), logging::colour_from_env());
      !done) {
    fatal_before_logging("Failed to install the log subscriber: " + done.error());
  }
  if (mode == "panic-before-handler") panic("early failure");
  nimbrel::common::install_fatal_handler();

  for (int i = 0; i < kLinesBefore; ++i) {
    log::info(log::targets::kInstaller, "queued", {{"index", std::int64_t{i}}});
  }
  die(mode);
}
