// Keeps a configuration file that could not be used beside it, so that the
// next save does not destroy the only copy of what the user had.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>

namespace nimbrel::common {

// The largest configuration file read; a real one holds a few kilobytes.
inline constexpr std::size_t kMaxConfigFileBytes = 1024 * 1024;

// Copies `file` to "<name>.unreadable-<UTC time as YYYYMMDDTHHMMSSZ>" in the
// same folder, adding "-2", "-3", ... when that name is taken: an earlier
// copy is never overwritten. Returns the copy's path or the OS error's text.
std::expected<std::filesystem::path, std::string> keep_unusable_copy(
    const std::filesystem::path& file, std::chrono::system_clock::time_point now);

}  // namespace nimbrel::common
