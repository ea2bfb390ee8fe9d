// Writing ZIP archives at test time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace nimbrel::test {

struct ZipFileEntry {
  std::string name;  // stored as given, even "../x" or "/x"
  std::string content;
  bool deflate = true;
};

// Writes a new archive; throws std::runtime_error when libzip fails.
void write_zip(const std::filesystem::path& archive, const std::vector<ZipFileEntry>& entries);

// What the one entry of a large archive holds, and how it is stored.
enum class LargeEntry {
  // Stored as is: a short repeating pattern.
  Stored,
  // Deflated: bytes that compress about as well as an executable does (to
  // about 42%), short repeats of recent bytes between short runs of noise,
  // so that inflating them costs about what inflating a real program costs.
  Deflated,
};

// An archive with one entry of `size` bytes, produced in pieces (for large
// archives).
void write_large_zip(const std::filesystem::path& archive, const std::string& entry_name,
                     std::uint64_t size, LargeEntry kind = LargeEntry::Stored);

}  // namespace nimbrel::test
