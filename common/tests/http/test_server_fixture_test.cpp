// The local HTTPS fixture itself: other network tests rely on it presenting
// the certificate they ask for.
#include <gtest/gtest.h>

#include "nimbrel/test/loopback_socket.hpp"
#include "nimbrel/test/refused_port.hpp"
#include "nimbrel/test/tls.hpp"

namespace {

using nimbrel::test::connect_error;
using nimbrel::test::HttpsServer;
using nimbrel::test::kConnectionRefused;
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
  client.set_ca_cert_path(TestPki::shared().ca_file().string().c_str());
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
    client.set_ca_cert_path(TestPki::shared().ca_file().string().c_str());
    client.enable_server_certificate_verification(true);
    auto res = client.Get("/hello");
    EXPECT_FALSE(res) << "identity " << static_cast<int>(identity) << " was accepted";
  }
}

TEST(RefusedPortFixture, RefusesConnectionsAndCannotBeTakenByAServer) {
  RefusedPort refused;
  EXPECT_EQ(refused.base_url(), "https://127.0.0.1:" + std::to_string(refused.port()));
  EXPECT_EQ(connect_error(refused.port()), kConnectionRefused);

  // A server asking for exactly that port, with the port sharing cpp-httplib
  // asks for (SO_REUSEPORT), is turned away while the port is held, so the
  // refusal lasts.
  httplib::Server server;
  EXPECT_FALSE(server.bind_to_port("127.0.0.1", refused.port()));
  EXPECT_EQ(connect_error(refused.port()), kConnectionRefused);
}

}  // namespace
