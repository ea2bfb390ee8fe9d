/*
 * Lowers the soft file-size limit of the process for the object's lifetime, and puts back the
 * previous limit and SIGXFSZ handler on destruction.
 */
#include "nimbrel/test/file_size_limit.hpp"

#include <stdexcept>

namespace nimbrel::test {

FileSizeLimit::FileSizeLimit(rlim_t bytes) {
  if (::getrlimit(RLIMIT_FSIZE, &original_) != 0) {
    throw std::runtime_error("getrlimit(RLIMIT_FSIZE) failed");
  }
  // Ignoring SIGXFSZ makes a write past the limit fail with an error instead of ending the test
  // process. The old handler is put back if setrlimit fails.
  original_handler_ = std::signal(SIGXFSZ, SIG_IGN);
  rlimit limited = original_;
  limited.rlim_cur = bytes;
  if (::setrlimit(RLIMIT_FSIZE, &limited) != 0) {
    std::signal(SIGXFSZ, original_handler_);
    throw std::runtime_error("setrlimit(RLIMIT_FSIZE) failed");
  }
}

FileSizeLimit::~FileSizeLimit() {
  ::setrlimit(RLIMIT_FSIZE, &original_);
  std::signal(SIGXFSZ, original_handler_);
}

}  // namespace nimbrel::test
