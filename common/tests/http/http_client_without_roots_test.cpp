// The main client of a build whose public root bundle is empty: this program
// links its own empty set of built-in roots in place of the generated one, so
// that the client trusts nothing but the extra roots its options give.
#include <gtest/gtest.h>

#include "built_in_roots.hpp"
#include "nimbrel/common/http.hpp"
#include "nimbrel/test/files.hpp"
#include "nimbrel/test/raw_https_server.hpp"
#include "nimbrel/test/tls.hpp"

namespace nimbrel::common::detail {

std::string_view built_in_root_pem() {
  return {};
}

}  // namespace nimbrel::common::detail

namespace {

using nimbrel::common::get_http_client;
using nimbrel::common::HttpClientOptions;
using nimbrel::common::HttpError;
using nimbrel::test::RawExchange;
using nimbrel::test::RawHttpsServer;
using nimbrel::test::TestPki;

TEST(HttpClientWithoutRoots, NoCertificateIsTrustedWithoutARoot) {
  const TestPki& pki = TestPki::shared();
  struct Case {
    const char* what;
    std::string extra_root_pem;
    std::optional<HttpError::Code> refusal;  // none: the answer arrives
  };
  const std::vector<Case> cases = {
      {"no root at all: no client", "", HttpError::Code::Build},
      {"a private key where roots belong", nimbrel::test::read_file(pki.localhost().private_key),
       HttpError::Code::Tls},
      {"text that is no certificate", "no certificate here\n", HttpError::Code::Tls},
      {"the test root alone", pki.ca_pem(), std::nullopt},
  };
  for (const Case& c : cases) {
    RawHttpsServer server(
        [](RawExchange& exchange) { exchange.send(nimbrel::test::http_answer("hello")); });
    auto client = get_http_client(HttpClientOptions{.extra_root_pem = c.extra_root_pem});
    if (c.refusal == HttpError::Code::Build) {
      ASSERT_FALSE(client) << c.what;
      EXPECT_EQ(client.error().code, HttpError::Code::Build) << c.what;
      EXPECT_EQ(client.error().text, "no trusted root certificates") << c.what;
      continue;
    }
    ASSERT_TRUE(client) << c.what << ": " << client.error().text;
    auto response = client->send({.url = server.base_url() + "/"});
    if (!c.refusal) {
      ASSERT_TRUE(response) << c.what << ": " << response.error().text;
      EXPECT_EQ(response->body, "hello") << c.what;
      continue;
    }
    ASSERT_FALSE(response) << c.what;
    EXPECT_EQ(response.error().code, *c.refusal) << c.what << ": " << response.error().text;
  }
}

}  // namespace
