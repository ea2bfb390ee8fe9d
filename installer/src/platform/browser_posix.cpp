// The browser opener on POSIX systems: the desktop's opener program, started
// without a shell and reaped in the background.
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "nimbrel/installer/platform/browser.hpp"

extern char** environ;  // NOLINT(readability-redundant-declaration): POSIX gives no header for it

namespace nimbrel::installer::platform {

std::expected<pid_t, std::string> spawn_browser(const std::string& address, const char* opener) {
  // The address comes from a site's server. The opener would also open a
  // local file or start a program named by it, so only web addresses go.
  if (!is_web_address(address)) {
    return std::unexpected("not a web address (http or https): \"" + address + "\"");
  }
  std::string program(opener);
  std::string argument(address);
  char* argv[] = {program.data(), argument.data(), nullptr};
  pid_t child = 0;
  const int error = ::posix_spawnp(&child, program.c_str(), nullptr, nullptr, argv, environ);
  if (error != 0) return std::unexpected(std::error_code(error, std::generic_category()).message());
  return child;
}

std::expected<void, std::string> open_in_default_browser(const std::string& address) {
  auto child = spawn_browser(address);
  if (!child) return std::unexpected(std::move(child.error()));
  std::thread([pid = *child] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

}  // namespace nimbrel::installer::platform
