// The user's TLS settings in the environment when the HTTP clients start:
// OpenSSL loads no configuration (and with it no module of the user's) and
// no connection's secrets reach a key log. The program removes the
// variables at its start; this process keeps them, to show that the
// clients hold on their own. A test program of its own: the first use of
// OpenSSL in the process decides, and it has to be the client's.
#include <gtest/gtest.h>

#include "nimbrel/common/http.hpp"
#include "nimbrel/test/run_program.hpp"
#include "nimbrel/test/tls.hpp"
#include "nimbrel/test/tls_lure.hpp"

namespace {

using nimbrel::common::HttpClientOptions;

TEST(TlsUserSettings, NeitherConfigurationNorKeyLogTakeEffectInEitherClient) {
  nimbrel::test::TlsLure lure;
  nimbrel::test::change_own_environment(lure.variables());
  // The first use of OpenSSL in this process: the test's own certificates
  // and server come after it.
  ASSERT_TRUE(nimbrel::common::get_http_client(HttpClientOptions{}));

  nimbrel::test::HttpsServer server([](httplib::Server& s) {
    s.Get("/hello", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("hello", "text/plain");
    });
  });
  const HttpClientOptions trusting_the_test_root{.extra_root_pem =
                                                     nimbrel::test::TestPki::shared().ca_pem()};
  struct Case {
    const char* what;
    std::expected<nimbrel::common::HttpClient, nimbrel::common::HttpError> client;
  };
  Case cases[] = {
      {"built-in roots", nimbrel::common::get_http_client(trusting_the_test_root)},
      {"the system's roots", nimbrel::common::get_https_legacy_client(trusting_the_test_root)},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(c.client) << c.client.error().text;
    auto response = c.client->send({.url = server.base_url() + "/hello"});
    ASSERT_TRUE(response) << response.error().text;
    EXPECT_EQ(response->body, "hello");
  }
  EXPECT_EQ(lure.loaded_modules(), "");
  // libcurl may have opened the file at its global init (the variable was
  // there); what matters is that nothing was written to it.
  EXPECT_EQ(lure.key_log().value_or(""), "");
}

}  // namespace
