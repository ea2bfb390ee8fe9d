#include <winsock2.h>

#include <system_error>

#include "nimbrel/installer/platform/bind_test.hpp"
#include "socket_address.hpp"

namespace nimbrel::installer::platform {
namespace {

std::unexpected<std::string> last_socket_error() {
  return std::unexpected(std::system_category().message(WSAGetLastError()));
}

// Winsock must be started in every user of it; each start is paired with
// its own clean-up.
class SocketLibrary {
 public:
  SocketLibrary() {
    WSADATA data;
    error_ = ::WSAStartup(MAKEWORD(2, 2), &data);
  }
  ~SocketLibrary() {
    if (error_ == 0) ::WSACleanup();
  }
  SocketLibrary(const SocketLibrary&) = delete;
  SocketLibrary& operator=(const SocketLibrary&) = delete;
  int error() const { return error_; }

 private:
  int error_;
};

class SocketHandle {
 public:
  explicit SocketHandle(SOCKET socket) : socket_(socket) {}
  ~SocketHandle() {
    if (socket_ != INVALID_SOCKET) ::closesocket(socket_);
  }
  SocketHandle(const SocketHandle&) = delete;
  SocketHandle& operator=(const SocketHandle&) = delete;
  SOCKET get() const { return socket_; }

 private:
  SOCKET socket_;
};

}  // namespace

std::expected<void, std::string> test_bind(const common::IpAddr& ip, std::uint16_t port) {
  const SocketLibrary library;
  if (library.error() != 0) return std::unexpected(std::system_category().message(library.error()));
  const SocketAddress address = socket_address(ip, port);
  // Not inherited, like SOCK_CLOEXEC: a program started meanwhile must not
  // keep the port.
  const SocketHandle socket(::WSASocketW(address.family(), SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                         WSA_FLAG_NO_HANDLE_INHERIT));
  if (socket.get() == INVALID_SOCKET) return last_socket_error();
  // Windows' SO_REUSEADDR would let this bind share a port another program
  // listens on; exclusive use makes such a port fail. Ports whose old
  // connections are still closing can be bound on Windows without it.
  const int enable = 1;
  if (::setsockopt(socket.get(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                   reinterpret_cast<const char*>(&enable), sizeof(enable)) != 0) {
    return last_socket_error();
  }
  if (::bind(socket.get(), address.get(), address.length) != 0) return last_socket_error();
  if (::listen(socket.get(), SOMAXCONN) != 0) return last_socket_error();
  return {};
}

}  // namespace nimbrel::installer::platform
