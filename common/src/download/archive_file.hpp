// The file a downloaded archive is written to, at the path its unpacked
// executable takes over afterwards.
//
//   auto file = ArchiveFile::open(path);        // errno on failure
//   file->write(bytes); ...                     // from one thread at a time
//   file->finish_writing();                     // after the last byte, success or not
//   file->replace_with(unpacked);               // the executable takes the path
//
// A large archive costs far more in the file system than in the copy: emptying
// the previous file at the path, and later freeing the archive itself, each
// take tens of milliseconds per 256 MB. This type keeps both out of the
// caller's way while the files look, at every step, as if done the plain way.
#pragma once

#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <memory>
#include <string_view>
#include <system_error>

namespace nimbrel::common {

class ArchiveFile {
 public:
  // Opens the path for writing, creating it when missing. An existing file is
  // not emptied here but overwritten from its start; whatever of it lies
  // beyond the new bytes is cut off by finish_writing(). (Windows empties it
  // here.) Failures to open (no access, a folder, a running executable) are
  // those of emptying it.
  static std::expected<ArchiveFile, int> open(const std::filesystem::path& path);

  ArchiveFile(ArchiveFile&&) noexcept = default;
  ArchiveFile& operator=(ArchiveFile&&) noexcept = default;

  // Appends bytes, unbuffered: they come in large pieces already. False with
  // errno set when they could not all be written.
  bool write(std::string_view bytes);
  std::uint64_t bytes_written() const { return bytes_written_; }

  // Puts every written byte in the file and cuts the file to exactly those,
  // as after a write to an emptied file. False with errno set on failure.
  bool finish_writing();

  // Moves `unpacked` onto this file's path, replacing the archive in one step
  // (the path always names a whole file), and closes the archive. On Linux
  // its space is released in the background once the move is done. On
  // failure the system's error is returned and both files stay as they were
  // (except in the unlikely case that, after the swap, the archive's new name
  // cannot be removed: then the two have traded names). Call it once.
  std::expected<void, std::error_code> replace_with(const std::filesystem::path& unpacked);

 private:
  struct Close {
    void operator()(std::FILE* file) const { std::fclose(file); }
  };
  ArchiveFile(std::filesystem::path path, std::FILE* file);

  std::filesystem::path path_;
  std::unique_ptr<std::FILE, Close> file_;
  std::uint64_t bytes_written_ = 0;
};

}  // namespace nimbrel::common
