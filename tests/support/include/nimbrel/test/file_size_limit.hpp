// Makes every write past a file size fail for as long as the value lives: the
// process's RLIMIT_FSIZE is lowered and SIGXFSZ ignored, so a write that
// would grow a file beyond the limit fails with EFBIG ("File too large")
// instead of ending the process. The limit is the process's: keep the value
// around the one call that should meet it.
//
//   {
//     nimbrel::test::FileSizeLimit limit(4096);
//     auto result = download(...);  // its writes past 4096 bytes fail
//   }
#pragma once

#include <sys/resource.h>

#include <csignal>

namespace nimbrel::test {

class FileSizeLimit {
 public:
  // Throws std::runtime_error when the limit cannot be set.
  explicit FileSizeLimit(rlim_t bytes);
  ~FileSizeLimit();
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit original_{};
  void (*original_handler_)(int) = SIG_DFL;
};

}  // namespace nimbrel::test
