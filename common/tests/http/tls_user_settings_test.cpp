// The user's TLS settings in the environment when the HTTP clients start:
// OpenSSL loads no configuration (and with it no module of the user's) and
// no connection's secrets reach a key log. The program removes the
// variables at its start; the clients hold on their own, which a process
// that keeps the variables shows: tls_client_probe, in which, as in the
// program, the clients are the first to use OpenSSL (in this test program
// the test server's library initialises OpenSSL before main).
#include <gtest/gtest.h>

#include "nimbrel/common/path_text.hpp"
#include "nimbrel/test/run_program.hpp"
#include "nimbrel/test/tls.hpp"
#include "nimbrel/test/tls_lure.hpp"

namespace {

TEST(TlsUserSettings, NeitherConfigurationNorKeyLogTakeEffectInEitherClient) {
  nimbrel::test::HttpsServer server([](httplib::Server& s) {
    s.Get("/hello", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("hello", "text/plain");
    });
  });
  nimbrel::test::TlsLure lure;
  nimbrel::test::EnvironmentChanges env = lure.variables();
  env["NIMBREL_TEST_URL"] = server.base_url() + "/hello";
  env["NIMBREL_TEST_EXTRA_ROOT_PEM"] =
      nimbrel::common::path_utf8(nimbrel::test::TestPki::shared().ca_file());
  const nimbrel::test::ProgramOutcome outcome =
      nimbrel::test::run_program(NIMBREL_TLS_CLIENT_PROBE, env);
  ASSERT_EQ(outcome.exit_code, 0) << outcome.err;
  EXPECT_EQ(outcome.out, "built-in roots: 200 hello\nthe system's roots: 200 hello\n");
  EXPECT_EQ(lure.loaded_modules(), "");
  // libcurl may have opened the file at its global init (the variable was
  // there); what matters is that nothing was written to it.
  EXPECT_EQ(lure.key_log().value_or(""), "");
}

}  // namespace
