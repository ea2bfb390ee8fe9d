// The HTTP client as the Windows program builds it (libcurl, OpenSSL, Brotli,
// zlib and nghttp2 cross-built by scripts/windows-libraries), against the
// loopback HTTPS server: the libraries carry what the client relies on and
// nothing of the build machine, and the client verifies peers with them.
#include <brotli/encode.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "nimbrel/common/http.hpp"
#include "nimbrel/test/tls.hpp"

namespace {

using nimbrel::common::get_http_client;
using nimbrel::common::HttpClientOptions;
using nimbrel::common::HttpError;
using nimbrel::test::HttpsServer;
using nimbrel::test::ServerIdentity;
using nimbrel::test::TestPki;

TEST(WindowsLibraries, LibcurlHasTheFeaturesTheClientUsesAndNoRootsOfTheBuildMachine) {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  ASSERT_NE(info, nullptr);
  EXPECT_NE(info->features & CURL_VERSION_SSL, 0) << "TLS";
  EXPECT_NE(info->features & CURL_VERSION_HTTP2, 0) << "HTTP/2";
  EXPECT_NE(info->features & CURL_VERSION_BROTLI, 0) << "Brotli";
  EXPECT_NE(info->features & CURL_VERSION_LIBZ, 0) << "gzip";
  EXPECT_TRUE(std::string(info->ssl_version).starts_with("OpenSSL/3.")) << info->ssl_version;
  // A bundle or folder compiled in would be a path of the Linux machine that
  // built the library, read on Windows from the current drive.
  EXPECT_EQ(info->cainfo, nullptr) << info->cainfo;
  EXPECT_EQ(info->capath, nullptr) << info->capath;
  std::set<std::string> protocols;
  for (const char* const* protocol = info->protocols; *protocol != nullptr; ++protocol)
    protocols.insert(*protocol);
  EXPECT_EQ(protocols, (std::set<std::string>{"http", "https"}));
}

TEST(WindowsLibraries, OpenSslReadsItsConfigurationFromAFolderOnlyAdministratorsWrite) {
  // libcurl has OpenSSL load openssl.cnf from OPENSSLDIR, and a configuration
  // may load engines from ENGINESDIR: neither may be the build's path.
  EXPECT_STREQ(OpenSSL_version(OPENSSL_DIR), R"(OPENSSLDIR: "C:/Program Files/Common Files/SSL")");
  EXPECT_STREQ(OpenSSL_version(OPENSSL_ENGINES_DIR),
               R"(ENGINESDIR: "C:/Program Files/OpenSSL/lib/engines-3")");
  EXPECT_STREQ(OpenSSL_version(OPENSSL_MODULES_DIR),
               R"(MODULESDIR: "C:/Program Files/OpenSSL/lib/ossl-modules")");
}

TEST(HttpClientOnWindows, TrustsOnlyServersItsRootsVouchFor) {
  struct Case {
    const char* what;
    ServerIdentity identity;
    std::optional<HttpError::Code> refusal;  // none: the answer arrives
  };
  const std::vector<Case> cases = {
      {"certificate for 127.0.0.1 from the trusted test root", ServerIdentity::Localhost,
       std::nullopt},
      {"certificate from a root nobody trusts", ServerIdentity::Untrusted, HttpError::Code::Tls},
      {"trusted root, another host's name", ServerIdentity::OtherHost, HttpError::Code::Tls},
  };
  auto client = get_http_client(HttpClientOptions{.extra_root_pem = TestPki::shared().ca_pem()});
  ASSERT_TRUE(client) << client.error().text;
  for (const Case& c : cases) {
    HttpsServer server(
        [](httplib::Server& s) {
          s.Get("/hello", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("hello", "text/plain");
          });
        },
        c.identity);
    auto response = client->send({.url = server.base_url() + "/hello"});
    if (!c.refusal) {
      ASSERT_TRUE(response) << c.what << ": " << response.error().text;
      EXPECT_EQ(response->status, 200) << c.what;
      EXPECT_EQ(response->body, "hello") << c.what;
      continue;
    }
    ASSERT_FALSE(response) << c.what;
    EXPECT_EQ(response.error().code, *c.refusal) << c.what << ": " << response.error().text;
  }
}

TEST(HttpClientOnWindows, DecodesABrotliBody) {
  std::string text;
  for (int i = 0; i < 5000; ++i) text += "line " + std::to_string(i) + "\n";
  std::string compressed(BrotliEncoderMaxCompressedSize(text.size()), '\0');
  std::size_t compressed_size = compressed.size();
  ASSERT_TRUE(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW,
                                    BROTLI_DEFAULT_MODE, text.size(),
                                    reinterpret_cast<const uint8_t*>(text.data()), &compressed_size,
                                    reinterpret_cast<uint8_t*>(compressed.data())));
  compressed.resize(compressed_size);
  ASSERT_LT(compressed.size(), text.size());
  HttpsServer server([&](httplib::Server& s) {
    s.Get("/text", [&](const httplib::Request&, httplib::Response& res) {
      // Not a text type, which the test server would compress once more.
      res.set_header("Content-Encoding", "br");
      res.set_content(compressed, "application/octet-stream");
    });
  });
  auto client = get_http_client(HttpClientOptions{.extra_root_pem = TestPki::shared().ca_pem()});
  ASSERT_TRUE(client) << client.error().text;
  auto response = client->send({.url = server.base_url() + "/text"});
  ASSERT_TRUE(response) << response.error().text;
  EXPECT_EQ(response->body, text);
}

}  // namespace
