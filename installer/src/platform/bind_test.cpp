#include "nimbrel/installer/platform/bind_test.hpp"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#endif

#include <cstring>
#include <system_error>

namespace nimbrel::installer::platform {
namespace {

#ifdef _WIN32
using NativeSocket = SOCKET;
constexpr NativeSocket kNoSocket = INVALID_SOCKET;

std::unexpected<std::string> last_socket_error() {
  return std::unexpected(std::system_category().message(WSAGetLastError()));
}

void close_socket(NativeSocket socket) {
  ::closesocket(socket);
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
#else
using NativeSocket = int;
constexpr NativeSocket kNoSocket = -1;

std::unexpected<std::string> last_socket_error() {
  return std::unexpected(std::error_code(errno, std::generic_category()).message());
}

void close_socket(NativeSocket socket) {
  ::close(socket);
}
#endif

class SocketHandle {
 public:
  explicit SocketHandle(NativeSocket socket) : socket_(socket) {}
  ~SocketHandle() {
    if (socket_ != kNoSocket) close_socket(socket_);
  }
  SocketHandle(const SocketHandle&) = delete;
  SocketHandle& operator=(const SocketHandle&) = delete;
  NativeSocket get() const { return socket_; }

 private:
  NativeSocket socket_;
};

// Makes the test's bind fail exactly where the service's own listener would.
bool set_listener_options(NativeSocket socket) {
  const int enable = 1;
#ifdef _WIN32
  // Windows' SO_REUSEADDR would let this bind share a port another program
  // listens on; exclusive use makes such a port fail. Ports whose old
  // connections are still closing can be bound on Windows without it.
  return ::setsockopt(socket, SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                      reinterpret_cast<const char*>(&enable), sizeof(enable)) == 0;
#else
  // The same option a Unix listener sets, so a port that only has closed
  // connections lingering in TIME_WAIT is not reported as taken; a port
  // with a live listener still fails.
  return ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &enable, sizeof(enable)) == 0;
#endif
}

}  // namespace

std::expected<void, std::string> test_bind(const common::IpAddr& ip, std::uint16_t port) {
#ifdef _WIN32
  const SocketLibrary library;
  if (library.error() != 0) return std::unexpected(std::system_category().message(library.error()));
#endif
  sockaddr_storage address{};
  socklen_t address_length = 0;
  if (ip.is_v4()) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    std::memcpy(&v4->sin_addr, ip.octets().data(), 4);
    address_length = sizeof(sockaddr_in);
  } else {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    v6->sin6_flowinfo = 0;
    v6->sin6_scope_id = 0;
    std::memcpy(&v6->sin6_addr, ip.octets().data(), 16);
    address_length = sizeof(sockaddr_in6);
  }

#ifdef _WIN32
  // Not inherited, like SOCK_CLOEXEC: a program started meanwhile must not
  // keep the port.
  const SocketHandle socket(::WSASocketW(address.ss_family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                         WSA_FLAG_NO_HANDLE_INHERIT));
#else
  const SocketHandle socket(::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
#endif
  if (socket.get() == kNoSocket) return last_socket_error();
  if (!set_listener_options(socket.get())) return last_socket_error();
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), address_length) != 0) {
    return last_socket_error();
  }
  if (::listen(socket.get(), SOMAXCONN) != 0) return last_socket_error();
  return {};
}

}  // namespace nimbrel::installer::platform
