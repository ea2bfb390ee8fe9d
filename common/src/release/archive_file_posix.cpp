#include <fcntl.h>
#include <unistd.h>

#include <system_error>
#include <thread>

#include "archive_file_steps.hpp"

#ifdef __linux__
#include <stdio.h>  // renameat2
#endif

namespace nimbrel::common::archive_file_steps {
namespace {

#ifdef __linux__
// Swaps the two names at once. Renaming onto an existing file instead makes
// ext4 start writing the new file out before rename returns (its guard for
// programs that replace files by renaming), which is most of the move's cost.
bool exchange_names(const std::filesystem::path& a, const std::filesystem::path& b) {
  return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0;
}

// Closing the last handle of a large unnamed file frees its blocks then and
// there, which takes tens of milliseconds per 256 MB.
void close_in_background(int descriptor) {
  try {
    std::thread([descriptor] { ::close(descriptor); }).detach();
  } catch (const std::system_error&) {
    ::close(descriptor);
  }
}

// Removes the file's name now and frees its space off the caller's path.
// Not inherited: a program started meanwhile would keep the space taken.
void remove_in_background(const std::filesystem::path& path) {
  const int held = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ::unlink(path.c_str());
  if (held >= 0) close_in_background(held);
}
#endif

}  // namespace

int open_new(const std::filesystem::path& path) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
}

int open_unchanged(const std::filesystem::path& path) {
  // Not truncated, not created: the file stays exactly as it is. O_NONBLOCK
  // keeps a FIFO without reader from blocking the open.
  return ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK);
}

std::FILE* open_stream(int descriptor) {
  return ::fdopen(descriptor, "wb");
}

void close_descriptor(int descriptor) {
  ::close(descriptor);
}

void remove_closed(const std::filesystem::path& path) {
#ifdef __linux__
  remove_in_background(path);
#else
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
#endif
}

bool swap_into_place([[maybe_unused]] const std::filesystem::path& unpacked_path,
                     [[maybe_unused]] const std::filesystem::path& destination) {
#ifdef __linux__
  // Only an earlier file is swapped out; anything else in the way (a folder
  // put there meanwhile) makes the rename fail instead.
  std::error_code status_error;
  if (std::filesystem::symlink_status(destination, status_error).type() ==
          std::filesystem::file_type::regular &&
      exchange_names(unpacked_path, destination)) {
    // The unpacked name now holds the earlier executable.
    remove_in_background(unpacked_path);
    return true;
  }
#endif
  return false;
}

}  // namespace nimbrel::common::archive_file_steps
