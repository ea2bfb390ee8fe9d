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

// An archive with one stored entry of `size` bytes of a repeating pattern,
// written in pieces (for large archives).
void write_large_zip(const std::filesystem::path& archive, const std::string& entry_name,
                     std::uint64_t size);

}  // namespace nimbrel::test
