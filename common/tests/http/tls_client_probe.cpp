// Started by tls_user_settings_test with the user's TLS settings in its
// environment and nothing of OpenSSL used before: sends one request with
// each HTTP client to NIMBREL_TEST_URL, trusting the root in the PEM file
// NIMBREL_TEST_EXTRA_ROOT_PEM, and prints "<client>: <status> <body>" or
// "<client>: <error>" for each.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "nimbrel/common/environment.hpp"
#include "nimbrel/common/http.hpp"
#include "nimbrel/common/path_text.hpp"

namespace common = nimbrel::common;

namespace {

void request(const char* what, std::expected<common::HttpClient, common::HttpError> client,
             const std::string& url) {
  if (!client) {
    std::printf("%s: %s\n", what, client.error().text.c_str());
    return;
  }
  auto response = client->send({.url = url});
  if (!response) {
    std::printf("%s: %s\n", what, response.error().text.c_str());
    return;
  }
  std::printf("%s: %d %s\n", what, response->status, response->body.c_str());
}

}  // namespace

int main() {
  const auto url = common::environment_value("NIMBREL_TEST_URL");
  const auto pem_file = common::environment_value("NIMBREL_TEST_EXTRA_ROOT_PEM");
  if (!url || !pem_file) return 2;
  std::ifstream in(common::path_from_utf8(*pem_file));
  std::ostringstream pem;
  pem << in.rdbuf();
  const common::HttpClientOptions options{.extra_root_pem = pem.str()};
  request("built-in roots", common::get_http_client(options), *url);
  request("the system's roots", common::get_https_legacy_client(options), *url);
  return 0;
}
