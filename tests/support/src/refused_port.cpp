#include "nimbrel/test/refused_port.hpp"

namespace nimbrel::test {

// Linux: neither SO_REUSEADDR nor SO_REUSEPORT on this socket, so the kernel
// lets no other socket bind the port, whatever options that one sets
// (cpp-httplib's servers set SO_REUSEPORT). Windows: the port is held with
// SO_EXCLUSIVEADDRUSE, which SO_REUSEADDR on another socket cannot break.
// Either way the socket is kept from the programs a test starts, so none
// of them keeps the port after the test.
RefusedPort::RefusedPort() : socket_(LoopbackSocket::bound_exclusively()), port_(socket_.port()) {}

std::string RefusedPort::host_port() const {
  return "127.0.0.1:" + std::to_string(port_);
}

std::string RefusedPort::base_url() const {
  return "https://" + host_port();
}

}  // namespace nimbrel::test
