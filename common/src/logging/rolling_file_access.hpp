// The log file's three operations on each system: open for appending, append
// everything, close. A file is an integer that holds a descriptor (POSIX) or
// a handle (Windows), so the rolling file's header needs neither system's.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace nimbrel::common::logging::detail {

inline constexpr std::intptr_t kClosed = -1;

std::expected<std::intptr_t, std::string> open_for_append(const std::filesystem::path& path);
std::expected<void, std::string> append_all(std::intptr_t file, std::string_view lines);
void close_file(std::intptr_t file);

}  // namespace nimbrel::common::logging::detail
