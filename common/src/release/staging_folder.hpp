// Making the self-update's staging folder on each system: one that only the
// installer can write (POSIX: its owner; Windows: SYSTEM and the
// Administrators).
#pragma once

#include <expected>
#include <filesystem>
#include <system_error>

namespace nimbrel::common {

// True when the folder was made, false when the name is taken, else the
// system's error; a failed attempt leaves nothing at `path`.
std::expected<bool, std::error_code> create_private_folder(const std::filesystem::path& path);

}  // namespace nimbrel::common
