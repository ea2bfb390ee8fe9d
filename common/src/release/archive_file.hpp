// The files of one service download, kept beside the executable's path under
// temporary names: the archive as it arrives and the executable unpacked
// from it. Nothing from the server is ever at the executable's path (where
// the service manager starts it) before it has been verified: only
// put_in_place() touches that path, in one rename. Whatever fails, the
// earlier executable stays as it was and the temporary files go with this
// value.
//
//   check_replaceable(destination);                       // errno when it cannot be written
//   auto file = ArchiveFile::create_beside(destination);  // errno on failure
//   file->write(bytes); ...                               // from one thread at a time
//   file->finish_writing();                               // after the last byte
//   ... verify file->path(), unpack it to file->unpacked_path() ...
//   file->put_in_place();                                 // the executable takes the path
//
// A large archive costs far more in the file system than in the copy:
// freeing the archive, or the executable it replaces, takes tens of
// milliseconds per 256 MB. This type keeps that out of the caller's way.
#pragma once

#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <memory>
#include <string_view>
#include <system_error>

namespace nimbrel::common {

// Fails with the error that writing the file would meet (a folder in its
// place, no access, an executable that is running), without changing it. A
// missing file passes: it will be created.
std::expected<void, int> check_replaceable(const std::filesystem::path& destination);

class ArchiveFile {
 public:
  // Creates the archive file under a new name in the destination's folder
  // ("<name>.download-<random>"); errno on failure.
  static std::expected<ArchiveFile, int> create_beside(const std::filesystem::path& destination);
  // Creates the archive file at `path` (a new file in a folder the caller
  // owns), to be unpacked to `unpacked_path`; there is no destination to put
  // it in place at. errno on failure.
  static std::expected<ArchiveFile, int> create_at(std::filesystem::path path,
                                                   std::filesystem::path unpacked_path);

  ArchiveFile(ArchiveFile&&) noexcept;
  ArchiveFile& operator=(ArchiveFile&&) noexcept;
  // Removes the archive, and the unpacked executable unless it was put in place.
  ~ArchiveFile();

  // Appends bytes, unbuffered: they come in large pieces already. False with
  // errno set when they could not all be written.
  bool write(std::string_view bytes);
  std::uint64_t bytes_written() const { return bytes_written_; }

  // Puts every written byte in the file. False with errno set on failure.
  bool finish_writing();

  // The archive, to be verified and read.
  const std::filesystem::path& path() const { return path_; }
  // Where the executable is to be unpacked ("<name>.unpacked-<random>").
  const std::filesystem::path& unpacked_path() const { return unpacked_path_; }

  // Moves the unpacked executable onto the destination in one step, replacing
  // an earlier one. On failure the system's error is returned and the
  // destination is as it was. Call it once.
  std::expected<void, std::error_code> put_in_place();

 private:
  struct Close {
    void operator()(std::FILE* file) const { std::fclose(file); }
  };
  ArchiveFile(std::filesystem::path destination, std::filesystem::path path,
              std::filesystem::path unpacked_path, std::FILE* file);
  void remove_files() noexcept;

  std::filesystem::path destination_;
  std::filesystem::path path_;
  std::filesystem::path unpacked_path_;
  std::unique_ptr<std::FILE, Close> file_;
  std::uint64_t bytes_written_ = 0;
  bool placed_ = false;
};

}  // namespace nimbrel::common
