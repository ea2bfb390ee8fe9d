// The bind test on this system's sockets: a port another program listens on
// and an address that is not this machine's give the system's text; a free
// port is left free again at once.
#include "nimbrel/installer/platform/bind_test.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace nimbrel::installer::platform {
namespace {

// A listening socket on loopback that holds its port for the test.
class TakenPort {
 public:
  TakenPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    EXPECT_EQ(::listen(fd_, 1), 0);
    socklen_t length = sizeof(address);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~TakenPort() { ::close(fd_); }
  TakenPort(const TakenPort&) = delete;
  TakenPort& operator=(const TakenPort&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int fd_;
  std::uint16_t port_ = 0;
};

struct BindCase {
  std::string address;
  bool bindable;
  std::string error;
};

TEST(BindTest, OpensAndClosesAListenerOrGivesTheSystemText) {
  TakenPort taken;
  const std::vector<BindCase> cases = {
      {"127.0.0.1", false, "Address already in use"},
      // Not an address of this machine.
      {"192.0.2.1", false, "Cannot assign requested address"},
  };
  for (const BindCase& c : cases) {
    SCOPED_TRACE(c.address);
    const auto result = test_bind(common::IpAddr::parse(c.address).value(), taken.port());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.error);
  }
  // The listener is closed again at once: a second test on the same free
  // port succeeds too.
  const std::uint16_t free_port = [] {
    TakenPort probe;
    return probe.port();
  }();
  const auto loopback = common::IpAddr::parse("127.0.0.1").value();
  EXPECT_TRUE(test_bind(loopback, free_port).has_value());
  EXPECT_TRUE(test_bind(loopback, free_port).has_value());
}

}  // namespace
}  // namespace nimbrel::installer::platform
