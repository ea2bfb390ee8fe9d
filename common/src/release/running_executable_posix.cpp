/*
 * Carries out the POSIX side of self-replacement: finding the running executable, copying a new
 * build over it through a staged file and an atomic rename, and starting a build as a detached
 * process. Nothing is held open after placement, so the check before starting always succeeds.
 */
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "held_build.hpp"
#include "nimbrel/common/errno_text.hpp"
#include "nimbrel/common/running_executable.hpp"

extern char** environ;

namespace nimbrel::common {

// Nothing is held on POSIX.
void PlacedExecutable::release() {}

std::expected<std::filesystem::path, std::string> current_executable() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::unexpected(error.message());
  return path;
}

std::expected<PlacedExecutable, std::string> replace_executable(
    const std::filesystem::path& executable, const std::filesystem::path& replacement) {
  // Keeps the old file's permission bits, setuid, setgid and sticky included; 0755 is used when
  // stat fails, for instance when nothing exists at the path yet.
  struct stat current {};
  mode_t mode = 0755;
  if (::stat(executable.c_str(), &current) == 0) mode = current.st_mode & 07777;

  // Staged in the executable's own folder: rename is atomic only within one
  // file system, and the temporary folder may lie on another.
  std::string staging =
      (executable.parent_path() / ("." + executable.filename().string() + ".new-XXXXXX")).string();
  // mkstemp replaces the XXXXXX in staging in place, so from here on staging names the file it
  // created.
  int out = ::mkstemp(staging.data());
  if (out < 0) return std::unexpected("cannot create " + staging + ": " + errno_text(errno));
  // Every failure after the staging file exists closes and unlinks it, so no half-written copy is
  // left beside the program.
  auto abandon = [&](const std::string& what, int code) {
    ::close(out);
    ::unlink(staging.c_str());
    return std::unexpected(what + ": " + errno_text(code));
  };
  int in = ::open(replacement.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return abandon("cannot open " + replacement.string(), errno);
  std::vector<char> buffer(1 << 16);
  while (true) {
    ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int code = errno;
      ::close(in);
      return abandon("cannot read " + replacement.string(), code);
    }
    if (n == 0) break;
    // write may take fewer bytes than asked; this loop writes the rest of the chunk before the
    // next read.
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out, buffer.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        int code = errno;
        ::close(in);
        return abandon("cannot write " + staging, code);
      }
      done += w;
    }
  }
  ::close(in);
  // Mode and fsync come before the rename, so the program's name never points at a file with the
  // wrong mode or contents not yet on disk.
  if (::fchmod(out, mode) != 0) return abandon("cannot set the mode of " + staging, errno);
  if (::fsync(out) != 0) return abandon("cannot write " + staging, errno);
  if (::close(out) != 0) {
    int code = errno;
    ::unlink(staging.c_str());
    return std::unexpected("cannot write " + staging + ": " + errno_text(code));
  }
  // rename swaps the name in one step; a process already running keeps executing the old file.
  if (::rename(staging.c_str(), executable.c_str()) != 0) {
    int code = errno;
    ::unlink(staging.c_str());
    return std::unexpected("cannot replace " + executable.string() + ": " + errno_text(code));
  }
  return PlacedExecutable(executable);
}

std::expected<long, std::string> start_detached(const std::filesystem::path& executable) {
  posix_spawn_file_actions_t actions;
  if (const int error = posix_spawn_file_actions_init(&actions); error != 0) {
    return std::unexpected(errno_text(error));
  }
  // The child's stdout and stderr go to /dev/null while stdin is inherited, and argv holds only
  // the program path.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::string program = executable.string();
  char* argv[] = {program.data(), nullptr};
  pid_t pid = 0;
  const int error = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) return std::unexpected(errno_text(error));
  return static_cast<long>(pid);
}

std::expected<void, std::string> check_held_build(const PlacedExecutable&) {
  return {};
}

}  // namespace nimbrel::common
