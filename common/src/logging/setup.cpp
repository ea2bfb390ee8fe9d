#include "nimbrel/common/logging/setup.hpp"

#include <atomic>
#include <memory>

namespace nimbrel::common::logging {

namespace {

// The sink `install` put in place, for the fatal-error path; never freed,
// because logging threads may use it until the process ends.
std::atomic<LineSink*> installed_line_sink{nullptr};

}  // namespace

std::expected<StartedWriter, std::string> open_log_writer(const std::filesystem::path& folder,
                                                          WriterOptions options,
                                                          SystemClock clock) {
  auto file = RollingFile::open(folder, std::string(kLogFilePrefix), std::move(clock));
  if (!file) return std::unexpected(std::move(file.error()));
  return start_writer(
      [file = std::move(*file)](std::string_view lines) mutable {
        // A failed write has nowhere to be reported: the log is the report.
        (void)file.write(lines);
      },
      options);
}

LineSink::LineSink(Filter filter, Colour colour, LineWriter writer, SystemClock clock)
    : filter_(std::move(filter)),
      colour_(colour),
      writer_(std::move(writer)),
      clock_(std::move(clock)) {}

void LineSink::on_event(const log::Event& event) noexcept {
  // One buffer per thread: formatting allocates only when a line is longer
  // than any this thread wrote before.
  thread_local std::string line;
  try {
    line.clear();
    append_line(line, clock_(), event, colour_);
    writer_.try_send(line);
  } catch (...) {
    // Out of memory while formatting: the line is lost, the caller is not.
  }
}

std::expected<void, std::string> install(LineWriter writer, Filter filter, Colour colour) {
  auto sink = std::make_unique<LineSink>(std::move(filter), colour, std::move(writer));
  if (!log::install_sink(*sink)) {
    return std::unexpected(std::string("a log subscriber is already installed"));
  }
  installed_line_sink.store(sink.release(), std::memory_order_release);
  return {};
}

bool flush_installed(std::chrono::milliseconds timeout) noexcept {
  const LineSink* sink = installed_line_sink.load(std::memory_order_acquire);
  return sink != nullptr && sink->writer().flush(timeout);
}

}  // namespace nimbrel::common::logging
