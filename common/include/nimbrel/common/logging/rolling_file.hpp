// The daily log file: "<prefix>.YYYY-MM-DD" (UTC date) in one folder.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace nimbrel::common::logging {

using SystemClock = std::function<std::chrono::system_clock::time_point()>;

// "nimbrel.log.2025-01-31" for any time of 31 January 2025, UTC.
std::string daily_file_name(std::string_view prefix, std::chrono::system_clock::time_point time);

// Appends to the file of the current UTC day and moves on to the next day's
// file at midnight, without a restart. Earlier files stay as they are. Each
// write is appended in one go (O_APPEND; on Windows, append-only access), so
// two installers writing the same day's file do not cut each other's lines.
// On Windows the file is shared for reading, writing and deletion, so an
// administrator can read and follow the current log while the installer
// runs, and remove old days' files.
class RollingFile {
 public:
  // Opens (creating it if needed) the file of the clock's current day.
  static std::expected<RollingFile, std::string> open(
      std::filesystem::path folder, std::string prefix,
      SystemClock clock = [] { return std::chrono::system_clock::now(); });

  RollingFile(RollingFile&& other) noexcept;
  RollingFile& operator=(RollingFile&& other) noexcept;
  RollingFile(const RollingFile&) = delete;
  RollingFile& operator=(const RollingFile&) = delete;
  ~RollingFile();

  // Appends whole lines to the file of the clock's current day. When the
  // next day's file cannot be opened, the lines go to the current file
  // rather than being lost, and the switch is tried again on the next write.
  std::expected<void, std::string> write(std::string_view lines);

  const std::filesystem::path& current_path() const noexcept { return path_; }

 private:
  RollingFile(std::filesystem::path folder, std::string prefix, SystemClock clock);
  std::expected<void, std::string> open_for(std::chrono::system_clock::time_point now);

  std::filesystem::path folder_;
  std::string prefix_;
  SystemClock clock_;
  std::filesystem::path path_;
  // The open file: a descriptor, or on Windows a HANDLE; -1 when none.
  std::intptr_t file_ = -1;
  std::chrono::system_clock::time_point next_midnight_{};
};

}  // namespace nimbrel::common::logging
