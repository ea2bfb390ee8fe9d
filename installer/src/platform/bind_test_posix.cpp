#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "nimbrel/installer/platform/bind_test.hpp"
#include "socket_address.hpp"

namespace nimbrel::installer::platform {
namespace {

std::unexpected<std::string> last_socket_error() {
  return std::unexpected(std::error_code(errno, std::generic_category()).message());
}

class SocketHandle {
 public:
  explicit SocketHandle(int socket) : socket_(socket) {}
  ~SocketHandle() {
    if (socket_ != -1) ::close(socket_);
  }
  SocketHandle(const SocketHandle&) = delete;
  SocketHandle& operator=(const SocketHandle&) = delete;
  int get() const { return socket_; }

 private:
  int socket_;
};

}  // namespace

std::expected<void, std::string> test_bind(const common::IpAddr& ip, std::uint16_t port) {
  const SocketAddress address = socket_address(ip, port);
  const SocketHandle socket(::socket(address.family(), SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (socket.get() == -1) return last_socket_error();
  // The same option a Unix listener sets, so a port that only has closed
  // connections lingering in TIME_WAIT is not reported as taken; a port
  // with a live listener still fails.
  const int enable = 1;
  if (::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &enable, sizeof(enable)) != 0) {
    return last_socket_error();
  }
  if (::bind(socket.get(), address.get(), address.length) != 0) return last_socket_error();
  if (::listen(socket.get(), SOMAXCONN) != 0) return last_socket_error();
  return {};
}

}  // namespace nimbrel::installer::platform
