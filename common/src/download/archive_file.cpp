#include "archive_file.hpp"

#include <cerrno>
#include <system_error>
#include <thread>
#include <utility>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#ifdef __linux__
#include <stdio.h>  // renameat2
#endif

namespace nimbrel::common {
namespace {

#ifdef __linux__
// Swaps the two names at once. Renaming onto an existing file instead makes
// ext4 start writing the new file out before rename returns (its guard for
// programs that replace files by renaming), which is most of the move's cost.
bool exchange_names(const std::filesystem::path& a, const std::filesystem::path& b) {
  return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0;
}

// Closing the last handle of a large unnamed file frees its blocks then and
// there, which takes tens of milliseconds per 256 MB.
void close_in_background(int descriptor) {
  try {
    std::thread([descriptor] { ::close(descriptor); }).detach();
  } catch (const std::system_error&) {
    ::close(descriptor);
  }
}
#endif

}  // namespace

ArchiveFile::ArchiveFile(std::filesystem::path path, std::FILE* file)
    : path_(std::move(path)), file_(file) {
  std::setvbuf(file_.get(), nullptr, _IONBF, 0);
}

std::expected<ArchiveFile, int> ArchiveFile::open(const std::filesystem::path& path) {
#ifdef _WIN32
  std::FILE* file = _wfopen(path.c_str(), L"wb");
  if (file == nullptr) return std::unexpected(errno);
#else
  const int descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (descriptor < 0) return std::unexpected(errno);
  std::FILE* file = ::fdopen(descriptor, "wb");
  if (file == nullptr) {
    const int error = errno;
    ::close(descriptor);
    return std::unexpected(error);
  }
#endif
  return ArchiveFile(path, file);
}

bool ArchiveFile::write(std::string_view bytes) {
  const std::size_t written = std::fwrite(bytes.data(), 1, bytes.size(), file_.get());
  bytes_written_ += written;
  return written == bytes.size();
}

bool ArchiveFile::finish_writing() {
  if (std::fflush(file_.get()) != 0) return false;
#ifndef _WIN32
  if (::ftruncate(::fileno(file_.get()), static_cast<off_t>(bytes_written_)) != 0) return false;
#endif
  return true;
}

std::expected<void, std::error_code> ArchiveFile::replace_with(
    const std::filesystem::path& unpacked) {
  std::error_code error;
#ifdef __linux__
  // A second handle keeps the archive's space once its name and its stream
  // are gone; the last close frees it, off the caller's path.
  // Not inherited: a program started meanwhile would keep the space taken.
  const int held = ::fcntl(::fileno(file_.get()), F_DUPFD_CLOEXEC, 0);
  file_.reset();
  if (exchange_names(unpacked, path_)) {
    // `unpacked` now names the archive. Should it stay, the two files have
    // swapped names, and the call fails all the same.
    if (::unlink(unpacked.c_str()) != 0) error = std::error_code(errno, std::generic_category());
  } else {
    std::filesystem::rename(unpacked, path_, error);
  }
  if (held >= 0) close_in_background(held);
#else
  // Windows cannot replace a file that is still open.
  file_.reset();
  std::filesystem::rename(unpacked, path_, error);
#endif
  if (error) return std::unexpected(error);
  return {};
}

}  // namespace nimbrel::common
