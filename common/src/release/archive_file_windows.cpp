#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <system_error>

#include "archive_file_steps.hpp"

namespace nimbrel::common::archive_file_steps {

int open_new(const std::filesystem::path& path) {
  return ::_wopen(path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT,
                  _S_IREAD | _S_IWRITE);
}

int open_unchanged(const std::filesystem::path& path) {
  // A running executable refuses to be opened for writing.
  return ::_wopen(path.c_str(), _O_WRONLY | _O_BINARY | _O_NOINHERIT);
}

std::FILE* open_stream(int descriptor) {
  return ::_fdopen(descriptor, "wb");
}

void close_descriptor(int descriptor) {
  ::_close(descriptor);
}

// Called after the stream is closed: Windows removes no open file.
void remove_closed(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

// Windows renames onto the earlier file in one step.
bool swap_into_place(const std::filesystem::path&, const std::filesystem::path&) {
  return false;
}

}  // namespace nimbrel::common::archive_file_steps
