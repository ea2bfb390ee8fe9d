// The socket address of an IP address and port, as both systems' socket
// calls take it.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <cstdint>
#include <cstring>

#include "nimbrel/common/ip_addr.hpp"

namespace nimbrel::installer::platform {

struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;

  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
  int family() const { return storage.ss_family; }
};

inline SocketAddress socket_address(const common::IpAddr& ip, std::uint16_t port) {
  SocketAddress address;
  // Every address that is not IPv4 is written as IPv6, copying 16 octets, so octets() must hold 16
  // bytes then; storage starts zeroed, so the bytes not set here stay 0.
  if (ip.is_v4()) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address.storage);
    v4->sin_family = AF_INET;
    // htons stores the port in network byte order: 443 becomes the bytes 0x01 0xBB.
    v4->sin_port = htons(port);
    std::memcpy(&v4->sin_addr, ip.octets().data(), 4);
    // The length given with get() to socket calls is the size of the family's own struct, not of
    // sockaddr_storage.
    address.length = sizeof(sockaddr_in);
  } else {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address.storage);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    v6->sin6_flowinfo = 0;
    v6->sin6_scope_id = 0;
    std::memcpy(&v6->sin6_addr, ip.octets().data(), 16);
    address.length = sizeof(sockaddr_in6);
  }
  return address;
}

}  // namespace nimbrel::installer::platform
