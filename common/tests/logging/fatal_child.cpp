// A small program that sets up logging like the installer's start-up and
// then dies in the way its first argument names, for the fatal-error tests.
//   fatal_child <mode> <log folder>
#include <cstdlib>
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
constexpr int lines_before = 2000;

volatile int* volatile nowhere = nullptr;
volatile int zero = 0;
volatile int ten = 10;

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
  if (mode == "abort") std::abort();
  if (mode == "divide") {
    volatile int result = ten / zero;
    (void)result;
  }
  std::_Exit(3);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::string_view mode = argv[1];
  if (mode == "before-logging") fatal_before_logging("log dir to be created: Permission denied");

  auto opened = logging::open_log_writer(argv[2]);
  if (!opened) fatal_before_logging("Failed to open the log file: " + opened.error());
  auto filter = logging::parse_filter(logging::filter_env_value());
  if (!filter) fatal_before_logging("Invalid log filter: " + filter.error());
  if (auto done = logging::install(opened->writer, *std::move(filter), logging::colour_from_env());
      !done) {
    fatal_before_logging("Failed to install the log subscriber: " + done.error());
  }
  if (mode == "panic-before-handler") panic("early failure");
  nimbrel::common::install_fatal_handler();

  for (int i = 0; i < lines_before; ++i) {
    log::info(log::targets::installer, "queued", {{"index", std::int64_t{i}}});
  }
  die(mode);
}
