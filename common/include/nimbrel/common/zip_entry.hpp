// Taking one named file out of a ZIP archive.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace nimbrel::common {

// Larger entries are refused, so that a small archive cannot fill the disk.
inline constexpr std::uint64_t kDefaultMaxEntrySize = std::uint64_t{1} << 30;

// Succeeds when the file opens as a ZIP archive holding a root entry of
// exactly that name; otherwise gives the same texts as extract_zip_entry.
std::expected<void, std::string> find_zip_entry(const std::filesystem::path& archive,
                                                std::string_view entry_name);

// Writes the entry named exactly `entry_name` (a root entry, case-sensitive)
// to `destination`, a new file: a name that is taken already, by a file or a
// link, fails ("cannot create ...: File exists") and is left as it is. The
// entry's name is only looked up, never used as a path. On a failure while
// writing, the partial destination file is removed. The error text is the
// cause, e.g. "Not a zip archive".
std::expected<void, std::string> extract_zip_entry(const std::filesystem::path& archive,
                                                   std::string_view entry_name,
                                                   const std::filesystem::path& destination,
                                                   std::uint64_t max_size = kDefaultMaxEntrySize);

// What an archive says of one entry, and what the stream below found.
struct ZipEntryFacts {
  // No local header lies here: the directory's record could not be read as
  // libzip reads it, so no stream's facts match.
  static constexpr std::uint64_t kUnknownOffset = ~std::uint64_t{0};

  std::uint16_t method = 0;  // 0 stored, 8 deflated
  std::uint32_t crc = 0;     // CRC-32 of the extracted bytes
  std::uint64_t size = 0;
  std::uint64_t compressed_size = 0;
  // libzip's encryption method, 0 for none. The directory decides: a flag
  // missing from the local header does not make the entry readable.
  std::uint16_t encryption_method = 0;
  // Where the entry's local header starts: an archive may hold more than one
  // copy of an entry, and only the one the directory points to counts.
  std::uint64_t local_header_offset = kUnknownOffset;
  friend bool operator==(const ZipEntryFacts&, const ZipEntryFacts&) = default;
};

// The facts the archive's central directory (the part that decides what a
// ZIP archive holds) gives for its root entry `entry_name`; the error texts
// are those of extract_zip_entry. The local header's offset is known only
// for archives whose directory is found as libzip finds it, without any
// doubt: one end-of-central-directory record, no 64-bit records.
std::expected<ZipEntryFacts, std::string> zip_entry_facts(const std::filesystem::path& archive,
                                                          std::string_view entry_name);

// Takes a root entry out of a ZIP archive while the archive's bytes arrive in
// order (a download), so that the archive need not be read again afterwards.
// Written by hand: libzip reads only from a finished, seekable archive.
//
// It follows the local headers from the start of the archive, the only part
// seen before the end. What it writes is therefore a candidate: the caller
// compares finish()'s facts with zip_entry_facts of the finished archive and
// keeps the file only when they agree. Whatever it cannot follow — an entry
// of unknown length before the wanted one, encryption, a compression other
// than deflate, 64-bit sizes, an entry over `max_size` — makes it stand
// aside: it removes what it wrote and finish() gives nothing, so the caller
// extracts from the finished file instead. The entry's name is only compared,
// never used as a path.
//
// The destination is created as a new file; when its name is taken already
// (by a file or a link) the stream stands aside and leaves it alone. It is
// removed when the stream is destroyed, unless keep() was called: a download
// that fails midway leaves no half-written file.
class ZipEntryStream {
 public:
  ZipEntryStream(std::string entry_name, std::filesystem::path destination,
                 std::uint64_t max_size = kDefaultMaxEntrySize);
  ZipEntryStream(ZipEntryStream&&) noexcept;
  ZipEntryStream& operator=(ZipEntryStream&&) noexcept;
  ~ZipEntryStream();

  void update(std::span<const std::uint8_t> bytes);
  void update(std::string_view bytes) {
    update(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  }
  // The entry's facts when it was seen whole and written to the destination.
  std::optional<ZipEntryFacts> finish();
  // Removes what was written (the caller found it does not match the archive).
  void discard();
  // Leaves the destination in place when the stream goes.
  void keep();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace nimbrel::common
