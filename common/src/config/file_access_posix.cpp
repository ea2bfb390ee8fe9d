/*
 * POSIX versions of the two file operations. read_at_most reads in 64 KiB chunks until it reaches
 * the limit or the end of the file. replace_file creates a uniquely named temporary file beside
 * the target and copies the old file's permission bits to it. It then writes and syncs the
 * temporary, renames it over the target, and syncs the folder. On any failure up to and including
 * the rename, it removes the temporary.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <system_error>

#include "file_access.hpp"
#include "nimbrel/common/errno_text.hpp"

namespace nimbrel::common::file_access {

namespace {

namespace fs = std::filesystem;

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // write may accept fewer bytes than asked; the loop goes on from where it stopped, and retries
    // after a signal interruption.
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

}  // namespace

std::expected<std::string, std::string> read_at_most(const fs::path& path, std::size_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno_text(errno));
  std::string bytes;
  char buffer[65536];
  while (bytes.size() < limit) {
    // Never asks for more than the limit leaves, so the result never exceeds the limit.
    const std::size_t wanted = std::min(sizeof buffer, limit - bytes.size());
    const ssize_t got = ::read(fd, buffer, wanted);
    if (got < 0) {
      if (errno == EINTR) continue;
      // errno is saved first because close may overwrite it.
      const int error = errno;
      ::close(fd);
      return std::unexpected(errno_text(error));
    }
    if (got == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return bytes;
}

std::expected<void, std::string> replace_file(const fs::path& path, std::string_view bytes) {
  // Shared by all threads, so two saves running at once in one process draw different names.
  static std::atomic<unsigned> counter{0};
  const fs::path folder = path.parent_path();

  fs::path temporary;
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    temporary = folder / ("." + path.filename().native() + ".tmp-" + std::to_string(::getpid()) +
                          "-" + std::to_string(counter.fetch_add(1)));
    // O_EXCL fails on an existing name instead of opening it; up to 101 names are tried before
    // EEXIST is returned.
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && (errno != EEXIST || attempt >= 100)) {
      return std::unexpected(errno_text(errno));
    }
  }

  // The replacement keeps the access rights the file had.
  struct stat old_state {};
  // Only an existing regular file lends its mode; otherwise the temporary keeps 0666 less the
  // umask.
  if (::stat(path.c_str(), &old_state) == 0 && S_ISREG(old_state.st_mode)) {
    static_cast<void>(::fchmod(fd, old_state.st_mode & 07777));
  }

  int error = 0;
  // The first error is the one reported; close still runs after a failed write, so the descriptor
  // is released.
  if (!write_all(fd, bytes) || ::fsync(fd) != 0) error = errno;
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && ::rename(temporary.c_str(), path.c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlink(temporary.c_str());
    return std::unexpected(errno_text(error));
  }

  // Make the new name itself durable; the content is in place already, so a
  // failure here is not worth reporting.
  const int folder_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder_fd >= 0) {
    static_cast<void>(::fsync(folder_fd));
    ::close(folder_fd);
  }
  return {};
}

}  // namespace nimbrel::common::file_access
