/*
 * Opens, appends to and closes the log file with POSIX calls, keeping the descriptor in an
 * intptr_t. O_APPEND puts each write at the file's end, and O_CLOEXEC keeps the descriptor out of
 * started programs.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "nimbrel/common/errno_text.hpp"
#include "rolling_file_access.hpp"

namespace nimbrel::common::logging::detail {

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
    // A partial write leaves the remainder for the next pass; EINTR retries.
    lines.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

void close_file(std::intptr_t file) {
  if (file != kClosed) ::close(static_cast<int>(file));
}

}  // namespace nimbrel::common::logging::detail
