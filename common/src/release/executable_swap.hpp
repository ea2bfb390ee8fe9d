// The two Windows steps of putting a new build in place of the running
// program, which can be renamed but neither overwritten nor deleted. The new
// build is first copied beside it, so that only renames happen once the
// running file has left its path, and a failure there can put it back.
#pragma once

#ifdef _WIN32

#include <expected>
#include <filesystem>
#include <string>

namespace nimbrel::common {

// Copies `replacement` to a fresh name in `target`'s folder (a name that
// already exists is never written through) and returns that name; nothing is
// left there on failure.
std::expected<std::filesystem::path, std::string> stage_beside(
    const std::filesystem::path& target, const std::filesystem::path& replacement);

// Moves `target` to `aside` (removing an earlier file there) and `staged` to
// `target`. When the second move fails, `target` is moved back; `staged` is
// removed on every failure.
std::expected<void, std::string> swap_into_place(const std::filesystem::path& target,
                                                 const std::filesystem::path& staged,
                                                 const std::filesystem::path& aside);

}  // namespace nimbrel::common

#endif
