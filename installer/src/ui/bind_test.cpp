/*
 * Checks whether a TCP listener could be opened at an IP address and port by actually opening one.
 * It builds a socket address for the family of `ip`, creates a socket, sets SO_REUSEADDR, binds
 * and listens, and the socket closes when its handle goes out of scope. Each failing step returns
 * the operating system's error text, and success returns an empty expected.
 */
#include "nimbrel/installer/ui/bind_test.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace nimbrel::installer::ui {
namespace {

// Turns an errno value into the text of its generic-category message, so a port already in use
// reports the system's own wording for that error.
std::unexpected<std::string> os_error(int code) {
  return std::unexpected(std::error_code(code, std::generic_category()).message());
}

// Closes the descriptor on every return path of test_bind, failures included. A negative
// descriptor from a failed socket call is never closed, and copying is deleted so the close
// happens only once.
class SocketHandle {
 public:
  explicit SocketHandle(int fd) : fd_(fd) {}
  ~SocketHandle() {
    if (fd_ >= 0) ::close(fd_);
  }
  SocketHandle(const SocketHandle&) = delete;
  SocketHandle& operator=(const SocketHandle&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

std::expected<void, std::string> test_bind(const common::IpAddr& ip, std::uint16_t port) {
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

  // The family comes from the address filled in above, so an IPv4 address gets an AF_INET socket
  // and any other gets AF_INET6.
  const SocketHandle socket(::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (socket.get() < 0) return os_error(errno);
  // The same option a Unix listener sets, so a port that only has closed
  // connections lingering in TIME_WAIT is not reported as taken; a port
  // with a live listener still fails.
  const int enable = 1;
  if (::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &enable, sizeof(enable)) != 0) {
    return os_error(errno);
  }
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), address_length) != 0) {
    return os_error(errno);
  }
  // Listening as well as binding takes the check as far as a real listener would go.
  if (::listen(socket.get(), SOMAXCONN) != 0) return os_error(errno);
  return {};
}

}  // namespace nimbrel::installer::ui
