// A site is written between "https://" and a path: only a host name or an
// address, with an optional port, may stand there. Anything else fails before
// a request goes out, since it could send the device code, the client id or
// the access token to another server.
#include "site_address.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "nimbrel/installer/api_request.hpp"
#include "nimbrel/test/raw_https_server.hpp"
#include "scripted_site.hpp"

namespace {

using nimbrel::common::HttpClientOptions;
using nimbrel::common::IpAddr;
using nimbrel::installer::api_request::ApiRequestError;
using nimbrel::installer::api_request::poll_device_code_token;
using nimbrel::installer::api_request::post_cloud_connect;
using nimbrel::installer::api_request::PostCloudConnectRequestBody;
using nimbrel::installer::api_request::start_device_code_authorization;
using nimbrel::installer::api_request::detail::is_site_address;
using nimbrel::test::RawExchange;
using nimbrel::test::RawHttpsServer;
using nimbrel::test::trusting_test_ca;

// Accepted: names in any letter case, hyphens inside labels, a trailing root dot, ports 1 through
// 65535, dotted IPv4 and bracketed IPv6 with an optional port, labels that begin or end with a
// digit, and a label of 63 characters.
TEST(SiteAddress, OnlyHostNamesAndAddressesWithAnOptionalPortAreSites) {
  const std::vector<std::string> sites = {
      "site.example.com",
      "SITE.Example.COM",
      "a-b.example",
      "xn--bcher-kva.example",
      "localhost",
      "site.example.com.",
      "site.example.com:8443",
      "site.example.com:1",
      "site.example.com:65535",
      "127.0.0.1",
      "203.0.113.7:443",
      "[::1]",
      "[2001:db8::7]:8443",
      "[::ffff:192.0.2.1]",
      "1a.example",
      "example.1a",
      std::string(63, 'a') + ".example",
  };
  // Rejected: userinfo, path, query and fragment characters, backslashes, blanks and line breaks,
  // an empty, zero, out-of-range, signed or repeated port, underscores, labels that are empty or
  // start or end with a hyphen, a 64-character label, non-ASCII bytes, percent escapes, the other
  // IPv4 notations, and IPv6 that lacks brackets, is cut short, is followed by other text or
  // carries a zone; the string with an explicit length keeps its embedded NUL byte.
  const std::vector<std::string> not_sites = {
      "",
      "good.example@other.example",
      "user:secret@site.example.com",
      "host/#",
      "site.example.com/",
      "site.example.com/other",
      "site.example.com?",
      "site.example.com#",
      "site.example.com\\other.example",
      "site.example.com:8443/x",
      " site.example.com",
      "site.example.com ",
      "site .example.com",
      "site.example.com\r\nX-Injected: 1",
      std::string("site\0.example.com", 17),
      "site.example.com:",
      "site.example.com:0",
      "site.example.com:65536",
      "site.example.com:08443x",
      "site.example.com:+443",
      "site.example.com:443:443",
      "under_score.example",
      "-lead.example",
      "trail-.example",
      "a..b",
      ".example",
      "site.example.com..",
      std::string(64, 'a') + ".example",
      "m\xc3\xbcnchen.example",
      "%73ite.example.com",
      // A URL reader takes these for 127.0.0.1 in other notations.
      "2130706433",
      "127.1",
      "0x7f.0.0.1",
      "0177.0.0.1",
      "127.0.0.01",
      "127.0.0.1.",
      "example.0x1",
      "256.0.0.1",
      "::1",
      "[::1",
      "[::1]x",
      "[::1]:",
      "[127.0.0.1]",
      "[fe80::1%25eth0]",
      "[site.example.com]",
  };
  // Streaming the site into the failure message names the exact entry that was judged wrongly.
  for (const std::string& site : sites) EXPECT_TRUE(is_site_address(site)) << site;
  for (const std::string& site : not_sites) EXPECT_FALSE(is_site_address(site)) << site;
}

// Runs one operation that takes a site; only its error matters here.
using SiteOperation = std::function<std::optional<ApiRequestError>(const std::string& site)>;

// Keeps only the error, so operations with different success types fit one SiteOperation.
template <typename T>
std::optional<ApiRequestError> error_of(const std::expected<T, ApiRequestError>& result) {
  if (result) return std::nullopt;
  return result.error();
}

// Only the three operations that take a site appear here; each lambda holds its own copy of the
// options, so the returned operations stay usable after this call returns.
std::vector<std::pair<const char*, SiteOperation>> operations_on_a_site() {
  // Trusting the test CA lets the second half of the next test complete real TLS requests to the
  // raw server.
  const HttpClientOptions http = trusting_test_ca();
  return {
      {"start_device_code_authorization",
       [http](const std::string& site) {
         return error_of(start_device_code_authorization(site, "client-a", http));
       }},
      {"poll_device_code_token",
       [http](const std::string& site) {
         return error_of(poll_device_code_token(site, "client-a", "device", 0, http,
                                                [](std::chrono::seconds) {}));
       }},
      {"post_cloud_connect",
       [http](const std::string& site) {
         const PostCloudConnectRequestBody body{"Office", IpAddr::v4({10, 0, 0, 1}), 8443};
         return error_of(post_cloud_connect(site, "token", body, http));
       }},
  };
}

// Each bad site would reach the test server if it were not checked, so a connection count of zero
// shows the check runs before any connection is made.
TEST(SiteAddress, ASiteThatIsNotAHostNameFailsAndSendsNothing) {
  // One answer that every operation takes for success.
  RawHttpsServer server([](RawExchange& exchange) {
    // One body holds the fields all three operations read, so a request that slips through
    // succeeds instead of failing for another reason, and the loop below reports that success.
    exchange.send(nimbrel::test::http_answer(
        R"({"device_code":"d","user_code":"u","verification_uri":"https://v.example",)"
        R"("access_token":"t","data":{"publicKey":"k"},"meta":{"messages":[]}})",
        "Content-Type: application/json\r\n"));
  });
  // The server's real port goes into each bad site, so any one of them that passed the check would
  // actually connect here.
  const std::string port = std::to_string(server.port());
  // Each of these, pasted after "https://", reaches the test server.
  const std::vector<std::string> not_sites = {
      "elsewhere.invalid@127.0.0.1:" + port,
      "127.0.0.1:" + port + "/#",
      "127.0.0.1:" + port + "/elsewhere?",
      "127.0.0.1:" + port + "#",
      "2130706433:" + port,
      "127.1:" + port,
      "0x7f.0.0.1:" + port,
      "127.0.0.1:" + port + "\r\nX-Injected: 1",
      "",
  };
  for (const auto& [operation_name, operation] : operations_on_a_site()) {
    for (const std::string& site : not_sites) {
      const auto error = operation(site);
      // A success can only mean the request reached the server; it is recorded as a failure and
      // the error is not read.
      if (!error) {
        ADD_FAILURE() << operation_name << ", " << site << ": the request went out and succeeded";
        continue;
      }
      EXPECT_EQ(error->kind, ApiRequestError::Kind::Request) << operation_name << ", " << site;
      // The message repeats the rejected site exactly as it was given, line break and empty string
      // included.
      EXPECT_EQ(error->display_text(), "request error: not a host name: " + site)
          << operation_name << ", " << site;
    }
  }
  // Checked once, after every operation and site, so a connection from any of them fails the test.
  EXPECT_EQ(server.connections(), 0) << "a request went out";

  // The same server under its address and its host name is reached.
  for (const auto& [operation_name, operation] : operations_on_a_site()) {
    // Includes a mixed-case host name, so a name given in any letter case is accepted and
    // resolves.
    for (const std::string& site :
         {"127.0.0.1:" + port, "localhost:" + port, "LocalHost:" + port}) {
      // Counting around each call shows that every good site opens exactly one connection.
      const int before = server.connections();
      const auto error = operation(site);
      EXPECT_FALSE(error.has_value())
          << operation_name << ", " << site << ": " << error->display_text();
      EXPECT_EQ(server.connections(), before + 1) << operation_name << ", " << site;
    }
  }
}

}  // namespace
