#include "nimbrel/test/refused_port.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace nimbrel::test {

RefusedPort::RefusedPort() {
  // Neither SO_REUSEADDR nor SO_REUSEPORT: without them on this socket the
  // kernel lets no other socket bind the port, whatever options that one sets
  // (cpp-httplib's servers set SO_REUSEPORT). Close-on-exec, so a program a
  // test starts does not keep the port after the test.
  socket_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (socket_ < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    const int error = errno;
    ::close(socket_);
    throw std::runtime_error(std::string("binding a refused port: ") + std::strerror(error));
  }
  port_ = ntohs(address.sin_port);
}

RefusedPort::~RefusedPort() {
  ::close(socket_);
}

std::string RefusedPort::host_port() const {
  return "127.0.0.1:" + std::to_string(port_);
}

std::string RefusedPort::base_url() const {
  return "https://" + host_port();
}

}  // namespace nimbrel::test
