// Stands in for the restarted installer: writes what it was started with to
// the file named by NIMBREL_TEST_RESTART_REPORT (written beside it and
// renamed, so a reader never sees half of it).
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

bool is_null_device(int fd) {
  struct stat seen {};
  struct stat null_device {};
  return fstat(fd, &seen) == 0 && stat("/dev/null", &null_device) == 0 && S_ISCHR(seen.st_mode) &&
         seen.st_rdev == null_device.st_rdev;
}

std::string identity(int fd) {
  struct stat seen {};
  if (fstat(fd, &seen) != 0) return "closed";
  return std::to_string(seen.st_dev) + ":" + std::to_string(seen.st_ino);
}

}  // namespace

int main(int argc, char**) {
  const char* report = std::getenv("NIMBREL_TEST_RESTART_REPORT");
  if (report == nullptr) return 2;
  const std::string partial = std::string(report) + ".partial";
  std::FILE* out = std::fopen(partial.c_str(), "w");
  if (out == nullptr) return 3;
  std::fprintf(out, "arguments=%d\nstdout_null=%d\nstderr_null=%d\nstdin=%s\n", argc - 1,
               is_null_device(STDOUT_FILENO) ? 1 : 0, is_null_device(STDERR_FILENO) ? 1 : 0,
               identity(STDIN_FILENO).c_str());
  std::fclose(out);
  return std::rename(partial.c_str(), report) == 0 ? 0 : 4;
}
