// Taking one named file out of a ZIP archive.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace nimbrel::common {

// Larger entries are refused, so that a small archive cannot fill the disk.
inline constexpr std::uint64_t default_max_entry_size = std::uint64_t{1} << 30;

// Succeeds when the file opens as a ZIP archive holding a root entry of
// exactly that name; otherwise gives the same texts as extract_zip_entry.
std::expected<void, std::string> find_zip_entry(const std::filesystem::path& archive,
                                                std::string_view entry_name);

// Writes the entry named exactly `entry_name` (a root entry, case-sensitive)
// to `destination`, replacing that file. The entry's name is only looked up,
// never used as a path. On a failure while writing, the partial destination
// file is removed. The error text is the cause, e.g. "Not a zip archive".
std::expected<void, std::string> extract_zip_entry(const std::filesystem::path& archive,
                                                   std::string_view entry_name,
                                                   const std::filesystem::path& destination,
                                                   std::uint64_t max_size = default_max_entry_size);

}  // namespace nimbrel::common
