#include "nimbrel/common/logging/rolling_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "nimbrel/common/logging/line_format.hpp"

namespace nimbrel::common::logging {

namespace {

std::string os_error(int code) {
  return std::strerror(code);
}

}  // namespace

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
      fd_(std::exchange(other.fd_, -1)),
      next_midnight_(other.next_midnight_) {}

RollingFile& RollingFile::operator=(RollingFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    folder_ = std::move(other.folder_);
    prefix_ = std::move(other.prefix_);
    clock_ = std::move(other.clock_);
    path_ = std::move(other.path_);
    fd_ = std::exchange(other.fd_, -1);
    next_midnight_ = other.next_midnight_;
  }
  return *this;
}

RollingFile::~RollingFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<RollingFile, std::string> RollingFile::open(std::filesystem::path folder,
                                                          std::string prefix, SystemClock clock) {
  RollingFile file(std::move(folder), std::move(prefix), std::move(clock));
  if (auto opened = file.open_for(file.clock_()); !opened) {
    return std::unexpected(std::move(opened.error()));
  }
  return file;
}

std::expected<void, std::string> RollingFile::open_for(std::chrono::system_clock::time_point now) {
  auto path = folder_ / daily_file_name(prefix_, now);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) {
    return std::unexpected("cannot open log file " + path.string() + ": " + os_error(errno));
  }
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  path_ = std::move(path);
  next_midnight_ = std::chrono::floor<std::chrono::days>(now) + std::chrono::days{1};
  return {};
}

std::expected<void, std::string> RollingFile::write(std::string_view lines) {
  const auto now = clock_();
  if (now >= next_midnight_ || now < next_midnight_ - std::chrono::days{1}) {
    // A failed switch keeps the old file: late lines beat lost lines.
    (void)open_for(now);
  }
  while (!lines.empty()) {
    const ssize_t written = ::write(fd_, lines.data(), lines.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return std::unexpected("cannot write log file " + path_.string() + ": " + os_error(errno));
    }
    lines.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

}  // namespace nimbrel::common::logging
