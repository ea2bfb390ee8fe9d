#include "archive_file.hpp"

#include <cerrno>
#include <system_error>
#include <utility>

#include "archive_file_steps.hpp"
#include "nimbrel/common/random_name.hpp"

namespace nimbrel::common {

std::expected<void, int> check_replaceable(const std::filesystem::path& destination) {
  const int descriptor = archive_file_steps::open_unchanged(destination);
  if (descriptor < 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(errno);
  }
  archive_file_steps::close_descriptor(descriptor);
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
  file_.reset();
  archive_file_steps::remove_closed(path_);
  std::error_code ignored;
  if (!placed_) std::filesystem::remove(unpacked_path_, ignored);
  path_.clear();
}

namespace {

// A new file at `path`, for writing; errno on failure (EEXIST when the name
// is taken).
std::expected<std::FILE*, int> open_new_file(const std::filesystem::path& path) {
  const int descriptor = archive_file_steps::open_new(path);
  if (descriptor < 0) return std::unexpected(errno);
  std::FILE* file = archive_file_steps::open_stream(descriptor);
  if (file != nullptr) return file;
  const int error = errno;
  archive_file_steps::close_descriptor(descriptor);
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
  if (archive_file_steps::swap_into_place(unpacked_path_, destination_)) {
    placed_ = true;
    return {};
  }
  std::error_code error;
  std::filesystem::rename(unpacked_path_, destination_, error);
  if (error) return std::unexpected(error);
  placed_ = true;
  return {};
}

}  // namespace nimbrel::common
