// The file steps of replacing the certificate and its key on each system:
// writing a staged file, keeping the earlier key under a second name, moving
// a file into place, removing one, and putting the folder's names on disk.
// Each fails with the system's text.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace nimbrel::common::certificate_files {

enum class Access { Inherited, OwnerOnly };

// Whether the earlier key could be kept under a second name.
enum class Kept { Yes, Nothing };

// A new file beside its destination, under a name no other call uses; it is
// removed again unless it has been moved into place.
class StagedFile {
 public:
  StagedFile() = default;
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  ~StagedFile();

  // Creates the file and writes `text` to disk. An owner-only file is never
  // readable by others; the other takes what the folder passes on to new
  // files.
  std::expected<void, std::string> write(const std::filesystem::path& destination,
                                         std::string_view text, Access access);

  const std::filesystem::path& path() const { return path_; }
  // The file now lives under another name: nothing to remove.
  void release() { path_.clear(); }

 private:
  std::filesystem::path path_;
};

// Gives the file at `path` the second name `second`, to be put back from.
// Nothing to keep when there is no file, or a folder in its place (which
// the move onto it then refuses).
std::expected<Kept, std::string> keep_under_second_name(const std::filesystem::path& path,
                                                        const std::filesystem::path& second);

// Moves a file onto its destination, replacing what is there.
std::expected<void, std::string> move_into_place(const std::filesystem::path& from,
                                                 const std::filesystem::path& to);

void remove_file(const std::filesystem::path& path);

// The folder's new names on disk.
void flush_folder(const std::filesystem::path& folder);

}  // namespace nimbrel::common::certificate_files
