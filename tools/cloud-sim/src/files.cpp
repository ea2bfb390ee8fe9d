/*
 * Reads and writes whole files of the state folder, and reports each failure as text that names
 * the path.
 */
#include "files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

namespace nimbrel::cloud_sim {
namespace fs = std::filesystem;

std::expected<std::string, std::string> read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::unexpected("cannot read " + file.string());
  std::ostringstream text;
  text << in.rdbuf();
  // Only a read error counts, so an empty file yields an empty string.
  if (in.bad()) return std::unexpected("cannot read " + file.string());
  return text.str();
}

std::expected<void, std::string> write_file_atomically(const fs::path& file,
                                                       const std::string& content,
                                                       bool private_file) {
  fs::path temporary = file;
  temporary += ".tmp";
  auto failure = [&](const fs::path& path, int error) {
    return std::unexpected("cannot write " + path.string() + ": " +
                           std::generic_category().message(error));
  };
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                  private_file ? 0600 : 0644);
  if (fd < 0) return failure(temporary, errno);
  std::size_t written = 0;
  while (written < content.size()) {
    ssize_t n = ::write(fd, content.data() + written, content.size() - written);
    if (n < 0) {
      // A write interrupted by a signal before writing anything is retried, and a short write
      // continues from the count already written.
      if (errno == EINTR) continue;
      int error = errno;
      ::close(fd);
      return failure(temporary, error);
    }
    written += static_cast<std::size_t>(n);
  }
  // The data is flushed to disk before the rename, so the final name never points at content still
  // held only in memory.
  if (::fsync(fd) != 0) {
    int error = errno;
    ::close(fd);
    return failure(temporary, error);
  }
  if (::close(fd) != 0) return failure(temporary, errno);
  std::error_code error;
  // On POSIX the rename replaces an existing file in one step.
  fs::rename(temporary, file, error);
  if (error) return std::unexpected("cannot write " + file.string() + ": " + error.message());
  return {};
}

}  // namespace nimbrel::cloud_sim
