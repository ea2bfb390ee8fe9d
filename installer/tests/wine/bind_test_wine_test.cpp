// The bind test on Windows, under Wine's Winsock: a port another program
// listens on is reported as taken, whatever options that program chose, and
// a free port is left free again at once.
#include <gtest/gtest.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdint>

#include "nimbrel/installer/platform/bind_test.hpp"

namespace nimbrel::installer::platform {
namespace {

class Winsock : public ::testing::Test {
 protected:
  void SetUp() override {
    WSADATA data;
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
  }
  void TearDown() override { WSACleanup(); }
};

// A listener on 127.0.0.1 and a port the system picks, as another program
// would hold it; with `reuse` it sets SO_REUSEADDR, which on Windows lets
// later binds share its port unless they ask for exclusive use. (Wine's
// Winsock does not share ports that way, so there the two cases only check
// that the test fails; on Windows the second also checks the exclusive use.)
class Listener {
 public:
  explicit Listener(bool reuse) : socket_(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP)) {
    const int enable = 1;
    if (reuse) {
      ::setsockopt(socket_, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&enable),
                   sizeof(enable));
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(socket_, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
    ::listen(socket_, SOMAXCONN);
    int length = sizeof(address);
    ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~Listener() { ::closesocket(socket_); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  SOCKET socket_;
  std::uint16_t port_ = 0;
};

const common::IpAddr kLoopback = common::IpAddr::v4({127, 0, 0, 1});

TEST_F(Winsock, APortAnotherProgramListensOnIsTaken) {
  for (bool reuse : {false, true}) {
    SCOPED_TRACE(reuse ? "listener with SO_REUSEADDR" : "plain listener");
    Listener listener(reuse);
    ASSERT_NE(listener.port(), 0);
    const auto result = test_bind(kLoopback, listener.port());
    ASSERT_FALSE(result.has_value());
    EXPECT_FALSE(result.error().empty());
  }
}

TEST_F(Winsock, AFreePortIsFreeAgainAfterTheTest) {
  const std::uint16_t free_port = [] {
    Listener probe(false);
    return probe.port();
  }();
  ASSERT_NE(free_port, 0);
  const auto first = test_bind(kLoopback, free_port);
  EXPECT_TRUE(first.has_value()) << first.error();
  const auto second = test_bind(kLoopback, free_port);
  EXPECT_TRUE(second.has_value()) << second.error();
}

}  // namespace
}  // namespace nimbrel::installer::platform
