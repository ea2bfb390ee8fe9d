// The local HTTPS fixture itself: other network tests rely on it presenting
// the certificate they ask for.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "nimbrel/test/refused_port.hpp"
#include "nimbrel/test/tls.hpp"

namespace {

using nimbrel::test::HttpsServer;
using nimbrel::test::RefusedPort;
using nimbrel::test::ServerIdentity;
using nimbrel::test::TestPki;

void hello_route(httplib::Server& server) {
  server.Get("/hello", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("hi", "text/plain");
  });
}

TEST(HttpsServerFixture, ServesOnLoopbackWithACertificateTheTestCaVouchesFor) {
  HttpsServer server(hello_route);
  EXPECT_EQ(server.base_url(), "https://127.0.0.1:" + std::to_string(server.port()));

  httplib::SSLClient client("127.0.0.1", server.port());
  client.set_ca_cert_path(TestPki::shared().ca_file().c_str());
  client.enable_server_certificate_verification(true);
  auto res = client.Get("/hello");
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "hi");
}

TEST(HttpsServerFixture, OtherIdentitiesFailVerificationAgainstTheTestCa) {
  for (ServerIdentity identity : {ServerIdentity::OtherHost, ServerIdentity::Untrusted}) {
    HttpsServer server(hello_route, identity);
    httplib::SSLClient client("127.0.0.1", server.port());
    client.set_ca_cert_path(TestPki::shared().ca_file().c_str());
    client.enable_server_certificate_verification(true);
    auto res = client.Get("/hello");
    EXPECT_FALSE(res) << "identity " << static_cast<int>(identity) << " was accepted";
  }
}

// errno of connecting to 127.0.0.1:port, 0 when the connection was accepted.
int connect_error(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  const int result = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  const int error = result == 0 ? 0 : errno;
  ::close(fd);
  return error;
}

TEST(RefusedPortFixture, RefusesConnectionsAndCannotBeTakenByAServer) {
  RefusedPort refused;
  EXPECT_EQ(refused.base_url(), "https://127.0.0.1:" + std::to_string(refused.port()));
  EXPECT_EQ(connect_error(refused.port()), ECONNREFUSED);

  // A server asking for exactly that port, with the port sharing cpp-httplib
  // asks for (SO_REUSEPORT), is turned away while the port is held, so the
  // refusal lasts.
  httplib::Server server;
  EXPECT_FALSE(server.bind_to_port("127.0.0.1", refused.port()));
  EXPECT_EQ(connect_error(refused.port()), ECONNREFUSED);
}

}  // namespace
