/*
 * Writes log lines to one file per UTC day in a folder, named by the prefix and the date part of
 * an RFC 3339 stamp. open creates the object and opens the current day's file. Each write then
 * checks the clock against next_midnight_ and reopens when the day changed or the clock went back
 * before the current day. The descriptor or handle is an integer the object owns: a move hands it
 * over and leaves kClosed behind, and destruction closes it.
 */
#include "nimbrel/common/logging/rolling_file.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

#include "nimbrel/common/logging/line_format.hpp"
#include "nimbrel/common/path_text.hpp"
#include "rolling_file_access.hpp"

namespace nimbrel::common::logging {

using detail::append_all;
using detail::close_file;
using detail::kClosed;
using detail::open_for_append;

// A stamp "YYYY-MM-DDThh:mm:ssZ" is cut at 'T', giving "prefix.YYYY-MM-DD".
std::string daily_file_name(std::string_view prefix, std::chrono::system_clock::time_point time) {
  std::string stamp;
  append_rfc3339_utc(stamp, time);
  std::string name(prefix);
  name += '.';
  name += stamp.substr(0, stamp.find('T'));
  return name;
}

RollingFile::RollingFile(std::filesystem::path folder, std::string prefix, SystemClock clock)
    : folder_(std::move(folder)), prefix_(std::move(prefix)), clock_(std::move(clock)) {}

RollingFile::RollingFile(RollingFile&& other) noexcept
    : folder_(std::move(other.folder_)),
      prefix_(std::move(other.prefix_)),
      clock_(std::move(other.clock_)),
      path_(std::move(other.path_)),
      file_(std::exchange(other.file_, kClosed)),
      next_midnight_(other.next_midnight_) {}

RollingFile& RollingFile::operator=(RollingFile&& other) noexcept {
  if (this != &other) {
    // The current file is closed before it is overwritten; otherwise its descriptor would stay
    // open.
    close_file(file_);
    folder_ = std::move(other.folder_);
    prefix_ = std::move(other.prefix_);
    clock_ = std::move(other.clock_);
    path_ = std::move(other.path_);
    file_ = std::exchange(other.file_, kClosed);
    next_midnight_ = other.next_midnight_;
  }
  return *this;
}

RollingFile::~RollingFile() {
  close_file(file_);
}

std::expected<RollingFile, std::string> RollingFile::open(std::filesystem::path folder,
                                                          std::string prefix, SystemClock clock) {
  RollingFile file(std::move(folder), std::move(prefix), std::move(clock));
  // A file that cannot be opened yields the error text, and no object is returned.
  if (auto opened = file.open_for(file.clock_()); !opened) {
    return std::unexpected(std::move(opened.error()));
  }
  return file;
}

std::expected<void, std::string> RollingFile::open_for(std::chrono::system_clock::time_point now) {
  auto path = folder_ / daily_file_name(prefix_, now);
  const auto opened = open_for_append(path);
  if (!opened) {
    return std::unexpected("cannot open log file " + path_utf8(path) + ": " + opened.error());
  }
  // The old file is closed only after the new one opened, so a failed switch leaves the old one in
  // use.
  close_file(file_);
  file_ = *opened;
  path_ = std::move(path);
  // Days of system_clock start at UTC midnight, so this is the start of the next UTC day.
  next_midnight_ = std::chrono::floor<std::chrono::days>(now) + std::chrono::days{1};
  return {};
}

std::expected<void, std::string> RollingFile::write(std::string_view lines) {
  const auto now = clock_();
  // The second test catches a clock set back past the start of the current file's day.
  if (now >= next_midnight_ || now < next_midnight_ - std::chrono::days{1}) {
    // A failed switch keeps the old file: late lines beat lost lines.
    (void)open_for(now);
  }
  if (auto written = append_all(file_, lines); !written) {
    return std::unexpected("cannot write log file " + path_utf8(path_) + ": " + written.error());
  }
  return {};
}

}  // namespace nimbrel::common::logging
