// The configuration file's two disk operations, one implementation per
// platform: reading a bounded amount, and replacing the whole file so that a
// reader sees either the old or the new content, never a part.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace nimbrel::common::file_access {

// At most `limit` bytes of the file, or the OS error's text.
std::expected<std::string, std::string> read_at_most(const std::filesystem::path& path,
                                                     std::size_t limit);

// The new bytes go to a temporary file in the same folder, reach the disk,
// and only then take the file's name. On failure the old file is left as it
// was and the temporary file is removed; the error is the OS error's text.
std::expected<void, std::string> replace_file(const std::filesystem::path& path,
                                              std::string_view bytes);

}  // namespace nimbrel::common::file_access
