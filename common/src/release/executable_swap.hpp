// The Windows steps of putting a new build in place of the running program,
// which can be renamed but neither overwritten nor deleted. The new build is
// first copied beside it, so that only renames happen once the running file
// has left its path, and a failure there can put it back. From before that
// rename until the restart the copy is held open without write or delete
// sharing: the program's folder may be writable by the user's unelevated
// processes, which could otherwise rename a program of their own over the
// path between the check and the start.
#pragma once

#ifdef _WIN32

#include <expected>
#include <filesystem>
#include <string>

#include "nimbrel/common/restricted_access.hpp"
#include "nimbrel/common/running_executable.hpp"

namespace nimbrel::common {

struct StagedCopy {
  std::filesystem::path path;
  // Of the bytes written there, which were read from the verified build.
  Sha256Digest digest;
};

// Copies `replacement` to a fresh name in `target`'s folder (a name that
// already exists is never written through) and returns that name and the
// digest of what was written; nothing is left there on failure.
std::expected<StagedCopy, std::string> stage_beside(const std::filesystem::path& target,
                                                    const std::filesystem::path& replacement);

// Opens the staged copy for reading and renaming, sharing reading only (no
// one else can then write, rename, replace or delete it, and the open fails
// while anyone else could), and checks that it holds the bytes of
// `staged.digest`. The copy is removed on failure.
std::expected<OwnedHandle, std::string> hold_staged(const StagedCopy& staged);

// The SHA-256 of the whole file behind `file`, read from its start.
std::expected<Sha256Digest, std::string> digest_of(HANDLE file);

// Removes what earlier updates moved aside beside `target`: regular files
// under the names of moved-aside builds, never a folder or a link. A build
// that still runs cannot be removed and stays; nothing here fails.
void remove_earlier_asides(const std::filesystem::path& target);

// Moves `target` aside under a fresh name beside it and renames the file
// behind `held` (opened with delete access) to `target`, replacing whatever
// appeared there in between. When that rename fails, `target` is moved back.
// Returns the name it was moved to.
std::expected<std::filesystem::path, std::string> swap_into_place(
    const std::filesystem::path& target, HANDLE held);

}  // namespace nimbrel::common

#endif
