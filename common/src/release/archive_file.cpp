#include "archive_file.hpp"

#include <fcntl.h>

#include <cerrno>
#include <system_error>
#include <thread>
#include <utility>

#include "nimbrel/common/random_name.hpp"

#ifdef _WIN32
#include <io.h>
#include <sys/stat.h>
#else
#include <unistd.h>
#endif

#ifdef __linux__
#include <stdio.h>  // renameat2
#endif

namespace nimbrel::common {
namespace {

// A new file for writing; fails when the name is taken.
int open_new(const std::filesystem::path& path) {
#ifdef _WIN32
  return ::_wopen(path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT,
                  _S_IREAD | _S_IWRITE);
#else
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
#endif
}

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

// Removes the file's name now and frees its space off the caller's path.
// Not inherited: a program started meanwhile would keep the space taken.
void remove_in_background(const std::filesystem::path& path) {
  const int held = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ::unlink(path.c_str());
  if (held >= 0) close_in_background(held);
}
#endif

}  // namespace

std::expected<void, int> check_replaceable(const std::filesystem::path& destination) {
#ifdef _WIN32
  // A running executable refuses to be opened for writing.
  const int descriptor = ::_wopen(destination.c_str(), _O_WRONLY | _O_BINARY | _O_NOINHERIT);
#else
  // Not truncated, not created: the file stays exactly as it is. O_NONBLOCK
  // keeps a FIFO without reader from blocking the open.
  const int descriptor = ::open(destination.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK);
#endif
  if (descriptor < 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(errno);
  }
#ifdef _WIN32
  ::_close(descriptor);
#else
  ::close(descriptor);
#endif
  return {};
}

ArchiveFile::ArchiveFile(std::filesystem::path destination, std::filesystem::path path,
                         std::filesystem::path unpacked_path, std::FILE* file)
    : destination_(std::move(destination)),
      path_(std::move(path)),
      unpacked_path_(std::move(unpacked_path)),
      file_(file) {
  std::setvbuf(file_.get(), nullptr, _IONBF, 0);
}

ArchiveFile::ArchiveFile(ArchiveFile&& other) noexcept
    : destination_(std::exchange(other.destination_, {})),
      path_(std::exchange(other.path_, {})),
      unpacked_path_(std::exchange(other.unpacked_path_, {})),
      file_(std::move(other.file_)),
      bytes_written_(other.bytes_written_),
      placed_(other.placed_) {}

ArchiveFile& ArchiveFile::operator=(ArchiveFile&& other) noexcept {
  if (this != &other) {
    remove_files();
    destination_ = std::exchange(other.destination_, {});
    path_ = std::exchange(other.path_, {});
    unpacked_path_ = std::exchange(other.unpacked_path_, {});
    file_ = std::move(other.file_);
    bytes_written_ = other.bytes_written_;
    placed_ = other.placed_;
  }
  return *this;
}

ArchiveFile::~ArchiveFile() {
  remove_files();
}

void ArchiveFile::remove_files() noexcept {
  if (path_.empty()) return;  // moved from
  std::error_code ignored;
#ifdef __linux__
  file_.reset();
  remove_in_background(path_);
#else
  file_.reset();  // Windows removes no open file
  std::filesystem::remove(path_, ignored);
#endif
  if (!placed_) std::filesystem::remove(unpacked_path_, ignored);
  path_.clear();
}

namespace {

// A new file at `path`, for writing; errno on failure (EEXIST when the name
// is taken).
std::expected<std::FILE*, int> open_new_file(const std::filesystem::path& path) {
  const int descriptor = open_new(path);
  if (descriptor < 0) return std::unexpected(errno);
#ifdef _WIN32
  std::FILE* file = ::_fdopen(descriptor, "wb");
#else
  std::FILE* file = ::fdopen(descriptor, "wb");
#endif
  if (file != nullptr) return file;
  const int error = errno;
#ifdef _WIN32
  ::_close(descriptor);
#else
  ::close(descriptor);
#endif
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
  return std::unexpected(error);
}

}  // namespace

std::expected<ArchiveFile, int> ArchiveFile::create_beside(
    const std::filesystem::path& destination) {
  const std::filesystem::path folder = destination.parent_path();
  const std::string name = destination.filename().string();
  int error = EEXIST;
  // A name already taken (another download, a leftover) is passed by.
  for (int attempt = 0; attempt < 16 && error == EEXIST; ++attempt) {
    const std::string suffix = random_name_suffix();
    std::filesystem::path path = folder / (name + ".download-" + suffix);
    auto file = open_new_file(path);
    if (!file) {
      error = file.error();
      if (error == EEXIST) continue;
      return std::unexpected(error);
    }
    return ArchiveFile(destination, std::move(path), folder / (name + ".unpacked-" + suffix),
                       *file);
  }
  return std::unexpected(error);
}

std::expected<ArchiveFile, int> ArchiveFile::create_at(std::filesystem::path path,
                                                       std::filesystem::path unpacked_path) {
  auto file = open_new_file(path);
  if (!file) return std::unexpected(file.error());
  return ArchiveFile({}, std::move(path), std::move(unpacked_path), *file);
}

bool ArchiveFile::write(std::string_view bytes) {
  const std::size_t written = std::fwrite(bytes.data(), 1, bytes.size(), file_.get());
  bytes_written_ += written;
  return written == bytes.size();
}

bool ArchiveFile::finish_writing() {
  return std::fflush(file_.get()) == 0;
}

std::expected<void, std::error_code> ArchiveFile::put_in_place() {
#ifdef __linux__
  // Only an earlier file is swapped out; anything else in the way (a folder
  // put there meanwhile) makes the rename fail instead.
  std::error_code status_error;
  if (std::filesystem::symlink_status(destination_, status_error).type() ==
          std::filesystem::file_type::regular &&
      exchange_names(unpacked_path_, destination_)) {
    placed_ = true;
    // The unpacked name now holds the earlier executable.
    remove_in_background(unpacked_path_);
    return {};
  }
#endif
  std::error_code error;
  std::filesystem::rename(unpacked_path_, destination_, error);
  if (error) return std::unexpected(error);
  placed_ = true;
  return {};
}

}  // namespace nimbrel::common
