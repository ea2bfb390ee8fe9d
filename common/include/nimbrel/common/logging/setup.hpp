// Setting up the process's log, one step at a time, so that start-up can
// stop each failing step with its own fatal message:
//
//   namespace logging = nimbrel::common::logging;
//   auto opened = logging::open_log_writer(log_dir);            // the daily file + writer thread
//   if (!opened) fatal_before_logging("Failed to open the log file: " + opened.error());
//   auto filter = logging::parse_filter(logging::filter_env_value());
//   if (!filter) fatal_before_logging("Invalid log filter: " + filter.error());
//   auto colour = logging::colour_from_env();                   // NO_COLOR
//   if (auto done = logging::install(opened->writer, *std::move(filter), colour); !done)
//     fatal_before_logging("Failed to install the log subscriber: " + done.error());
//   install_fatal_handler();                                    // see panic.hpp
//   ...
//   // `opened->guard` lives until main returns; releasing it writes what is queued.
//
// Library records that take one maximum level use `Filter::most_verbose()`.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "nimbrel/common/log.hpp"
#include "nimbrel/common/logging/filter.hpp"
#include "nimbrel/common/logging/line_format.hpp"
#include "nimbrel/common/logging/rolling_file.hpp"
#include "nimbrel/common/logging/writer.hpp"

namespace nimbrel::common::logging {

inline constexpr std::string_view kLogFilePrefix = "nimbrel.log";

// The daily file "nimbrel.log.YYYY-MM-DD" in `folder` (which must exist)
// behind the non-blocking writer. Fails when the file cannot be opened.
std::expected<StartedWriter, std::string> open_log_writer(
    const std::filesystem::path& folder, WriterOptions options = {},
    SystemClock clock = [] { return std::chrono::system_clock::now(); });

// The sink made of the filter, the line formatter and the writer: it formats
// on the caller's thread and queues the line without waiting.
class LineSink final : public log::Sink {
 public:
  LineSink(
      Filter filter, Colour colour, LineWriter writer,
      SystemClock clock = [] { return std::chrono::system_clock::now(); });

  bool enabled(log::Level level, std::string_view target) const noexcept override {
    return filter_.enabled(level, target);
  }
  void on_event(const log::Event& event) noexcept override;

  const Filter& filter() const noexcept { return filter_; }
  const LineWriter& writer() const noexcept { return writer_; }

 private:
  Filter filter_;
  Colour colour_;
  LineWriter writer_;
  SystemClock clock_;
};

// Installs a LineSink as the process-wide sink, once and for good. Fails
// when any sink is installed already.
std::expected<void, std::string> install(LineWriter writer, Filter filter, Colour colour);

// Waits up to `timeout` for the installed sink's queued lines to be written;
// false when there is none or the time ran out.
bool flush_installed(std::chrono::milliseconds timeout) noexcept;

}  // namespace nimbrel::common::logging
