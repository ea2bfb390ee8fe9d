// A loopback port that refuses every connection for as long as the value
// lives: a socket bound to 127.0.0.1 that never listens. A connection
// attempt is answered with a reset at once (Windows itself retries a reset
// connection for about two seconds before it gives up; Wine does not), and
// no other socket (another test's server running at the same time included)
// can be given the port while it is held, unlike a port that was closed
// after learning its number.
//
//   nimbrel::test::RefusedPort refused;
//   client.send({.url = refused.base_url() + "/"});  // "Couldn't connect to server"
#pragma once

#include <string>

#include "nimbrel/test/loopback_socket.hpp"

namespace nimbrel::test {

class RefusedPort {
 public:
  // Throws std::runtime_error when no port can be bound.
  RefusedPort();
  RefusedPort(const RefusedPort&) = delete;
  RefusedPort& operator=(const RefusedPort&) = delete;

  int port() const { return port_; }
  // "127.0.0.1:PORT", the form a site or host takes in an address.
  std::string host_port() const;
  // "https://127.0.0.1:PORT", no trailing slash.
  std::string base_url() const;

 private:
  LoopbackSocket socket_;
  int port_ = 0;
};

}  // namespace nimbrel::test
