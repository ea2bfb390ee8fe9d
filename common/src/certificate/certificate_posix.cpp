/*
 * POSIX form of the certificate file steps, each failing with errno's text. A staged file is
 * created under a fresh random name, written, fsynced and closed. The earlier key is kept by a
 * hard link, new files are renamed into place, and fsync on the folder puts the new names on disk.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "certificate_files.hpp"
#include "nimbrel/common/errno_text.hpp"
#include "nimbrel/common/random_name.hpp"

namespace nimbrel::common::certificate_files {

StagedFile::~StagedFile() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

// An owner-only file is created with that mode, so the secret is never
// readable by others.
std::expected<void, std::string> StagedFile::write(const std::filesystem::path& destination,
                                                   std::string_view text, Access access) {
  const std::string file_name = destination.filename().string();
  const mode_t mode = access == Access::OwnerOnly ? 0600 : 0666;
  int fd = -1;
  // Up to 16 random names are tried; only EEXIST moves on to another name, any other open error
  // stops at once, and the last errno becomes the message.
  for (int attempt = 0; fd < 0 && attempt < 16; ++attempt) {
    std::filesystem::path candidate = destination;
    candidate += "." + random_name_suffix() + ".tmp";
    // O_CREAT with O_EXCL fails on any existing name, a symbolic link included, so nothing already
    // there is opened or followed.
    fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    // Set as soon as the file exists, so the destructor unlinks it after any later failure here.
    if (fd >= 0) path_ = std::move(candidate);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    return std::unexpected("Failed to create " + file_name + " file: " + errno_text(errno));
  }
  std::size_t written = 0;
  while (written < text.size()) {
    ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    // An interrupted write is retried; a short write just advances `written`.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Taken before close(), which may change errno.
      int code = errno;
      ::close(fd);
      return std::unexpected("Failed to write " + file_name + " file: " + errno_text(code));
    }
    written += static_cast<std::size_t>(n);
  }
  // On disk before it replaces anything: a crash must not leave an empty file.
  if (::fsync(fd) != 0) {
    int code = errno;
    ::close(fd);
    return std::unexpected("Failed to write " + file_name + " file: " + errno_text(code));
  }
  if (::close(fd) != 0) {
    return std::unexpected("Failed to write " + file_name + " file: " + errno_text(errno));
  }
  return {};
}

std::expected<Kept, std::string> keep_under_second_name(const std::filesystem::path& path,
                                                        const std::filesystem::path& second) {
  // The hard link adds a second name without copying, and the key's own name stays in place until
  // the rename replaces it.
  if (::link(path.c_str(), second.c_str()) == 0) return Kept::Yes;
  const int code = errno;
  struct stat info {};
  if (code == ENOENT || (::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode))) {
    return Kept::Nothing;
  }
  return std::unexpected(errno_text(code));
}

// Renames a file onto its destination, replacing what is there.
std::expected<void, std::string> move_into_place(const std::filesystem::path& from,
                                                 const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) == 0) return {};
  return std::unexpected(errno_text(errno));
}

void remove_file(const std::filesystem::path& path) {
  ::unlink(path.c_str());
}

void flush_folder(const std::filesystem::path& folder) {
  // Failing to open the folder is ignored, as is fsync's result.
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

}  // namespace nimbrel::common::certificate_files
