#include "nimbrel/common/logging/rolling_file.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#endif

#include <algorithm>
#include <system_error>
#include <utility>

#include "nimbrel/common/errno_text.hpp"
#include "nimbrel/common/logging/line_format.hpp"
#include "nimbrel/common/path_text.hpp"

namespace nimbrel::common::logging {

namespace {

constexpr std::intptr_t kClosed = -1;

#ifdef _WIN32

std::string last_error_text() {
  return std::system_category().message(static_cast<int>(GetLastError()));
}

HANDLE as_handle(std::intptr_t file) {
  return reinterpret_cast<HANDLE>(file);
}

std::expected<std::intptr_t, std::string> open_for_append(const std::filesystem::path& path) {
  // Append-only access puts every write at the end of the file, whoever
  // else appends. The handle is not inherited by programs the installer
  // starts (the service, a restarted build).
  const HANDLE file = CreateFileW(path.c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::unexpected(last_error_text());
  return reinterpret_cast<std::intptr_t>(file);
}

std::expected<void, std::string> append_all(std::intptr_t file, std::string_view lines) {
  while (!lines.empty()) {
    const DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(lines.size(), 1u << 30));
    DWORD written = 0;
    if (!WriteFile(as_handle(file), lines.data(), wanted, &written, nullptr)) {
      return std::unexpected(last_error_text());
    }
    lines.remove_prefix(written);
  }
  return {};
}

void close_file(std::intptr_t file) {
  if (file != kClosed) CloseHandle(as_handle(file));
}

#else

std::expected<std::intptr_t, std::string> open_for_append(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(errno_text(errno));
  return fd;
}

std::expected<void, std::string> append_all(std::intptr_t file, std::string_view lines) {
  while (!lines.empty()) {
    const ssize_t written = ::write(static_cast<int>(file), lines.data(), lines.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_text(errno));
    }
    lines.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

void close_file(std::intptr_t file) {
  if (file != kClosed) ::close(static_cast<int>(file));
}

#endif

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
      file_(std::exchange(other.file_, kClosed)),
      next_midnight_(other.next_midnight_) {}

RollingFile& RollingFile::operator=(RollingFile&& other) noexcept {
  if (this != &other) {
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
  close_file(file_);
  file_ = *opened;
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
  if (auto written = append_all(file_, lines); !written) {
    return std::unexpected("cannot write log file " + path_utf8(path_) + ": " + written.error());
  }
  return {};
}

}  // namespace nimbrel::common::logging
