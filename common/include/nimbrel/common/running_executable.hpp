// The running program's own file: where it is, putting a new build in its
// place while it runs, and starting that build. Needs nothing but the
// system, so the Windows build of the tests can check it on its own.
#pragma once

#include <array>
#include <expected>
#include <filesystem>
#include <string>

namespace nimbrel::common {

using Sha256Digest = std::array<unsigned char, 32>;

// The new build that replace_executable put in place, to be handed to
// start_detached. On Windows it keeps the file open, readable by others but
// neither writable, renamable nor replaceable, from before it took the
// program's path until the start, so that what starts is what was verified:
// the program's folder is often one the user's own, unelevated processes can
// write (Downloads). Releasing it (the value going) lets go of the file.
class PlacedExecutable {
 public:
  explicit PlacedExecutable(std::filesystem::path path) : path_(std::move(path)) {}
  // Windows: `held_file` is a file handle it now owns; `digest` the SHA-256
  // of the bytes that were verified.
  PlacedExecutable(std::filesystem::path path, void* held_file, const Sha256Digest& digest)
      : path_(std::move(path)), held_file_(held_file), digest_(digest) {}
  PlacedExecutable(PlacedExecutable&& other) noexcept;
  PlacedExecutable& operator=(PlacedExecutable&& other) noexcept;
  PlacedExecutable(const PlacedExecutable&) = delete;
  PlacedExecutable& operator=(const PlacedExecutable&) = delete;
  ~PlacedExecutable();

  const std::filesystem::path& path() const { return path_; }
  void* held_file() const { return held_file_; }
  const Sha256Digest& digest() const { return digest_; }

 private:
  void release();

  std::filesystem::path path_;
  void* held_file_ = nullptr;
  Sha256Digest digest_{};
};

// Puts `replacement` in place of `executable` with the executable's
// permissions. POSIX: copied beside it and renamed over it in one step, so
// the path always holds a whole program and the running one keeps its code.
// Windows: the new build is copied beside it and held open; its bytes are
// read back through that handle and must be those copied; earlier builds
// moved aside are removed where they can be; the running file is moved
// aside under a fresh name (it cannot be overwritten) and the copy renamed
// into its place through the held handle. When that rename fails the
// running file is moved back.
std::expected<PlacedExecutable, std::string> replace_executable(
    const std::filesystem::path& executable, const std::filesystem::path& replacement);

// The path of the running program.
std::expected<std::filesystem::path, std::string> current_executable();

// Starts the program with no arguments, its standard input inherited and its
// standard output and error on the null device, without waiting for it.
// Returns the new process's id (POSIX) or 0 (Windows).
std::expected<long, std::string> start_detached(const std::filesystem::path& executable);

// The same for the build replace_executable placed. Windows: its bytes are
// read once more through the held handle and must still be the verified
// ones; the file stays held until the new process has been created.
std::expected<long, std::string> start_detached(PlacedExecutable placed);

}  // namespace nimbrel::common
