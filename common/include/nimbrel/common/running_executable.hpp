// The running program's own file: where it is, putting a new build in its
// place while it runs, and starting that build. Needs nothing but the
// system, so the Windows build of the tests can check it on its own.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace nimbrel::common {

// Puts `replacement` in place of `executable` with the executable's
// permissions. POSIX: copied beside it and renamed over it in one step, so
// the path always holds a whole program and the running one keeps its code.
// Windows: the new build is copied beside it first, then the running file is
// moved aside (it cannot be overwritten) and the copy renamed into its place;
// when that rename fails the running file is moved back.
std::expected<void, std::string> replace_executable(const std::filesystem::path& executable,
                                                    const std::filesystem::path& replacement);

// The path of the running program.
std::expected<std::filesystem::path, std::string> current_executable();

// Starts the program with no arguments, its standard input inherited and its
// standard output and error on the null device, without waiting for it.
// Returns the new process's id (POSIX) or 0 (Windows).
std::expected<long, std::string> start_detached(const std::filesystem::path& executable);

}  // namespace nimbrel::common
