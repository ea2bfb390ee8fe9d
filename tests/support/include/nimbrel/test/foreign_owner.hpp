// A folder as a user other than an administrator would have made it before
// the installer ran: owned by someone else (Windows).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace nimbrel::test {

// Gives `path` another owner. Nothing on success, else why it could not be
// done here (the test then skips). Under Wine a file's owner is made up
// from the Unix file's: another Unix user's files read as owned by
// ANONYMOUS LOGON, so the folder goes to another Unix user (chown, which
// needs root). On Windows the owner becomes a made-up user's SID, which
// needs the restore privilege of an elevated administrator.
std::optional<std::string> give_to_another_user(const std::filesystem::path& path);

// The owner's SID as text ("S-1-5-7"), empty when it cannot be read.
std::string owner_sid_of(const std::filesystem::path& path);

}  // namespace nimbrel::test
