// The HTTP client's proxy on a system with Internet Settings, against a
// loopback proxy that records what reaches it. This program gives its own
// Internet Settings in place of the system's (Linux has none, and on Windows
// the test's own are simpler to set than the registry's), so the wiring from
// the settings through libcurl is checked on both. On Windows the settings'
// PAC file is evaluated by the system itself, served by a loopback server.
#include <gtest/gtest.h>

#include <cstdlib>

#include "nimbrel/common/http.hpp"
#include "nimbrel/common/proxy.hpp"
#include "nimbrel/test/plain_http_server.hpp"
#include "nimbrel/test/raw_https_server.hpp"
#include "nimbrel/test/refused_port.hpp"
#include "nimbrel/test/tls.hpp"

namespace nimbrel::common {

namespace {
std::optional<InternetSettings> test_internet_settings;
}

std::optional<InternetSettings> current_internet_settings() {
  return test_internet_settings;
}

}  // namespace nimbrel::common

namespace {

using nimbrel::common::get_http_client;
using nimbrel::common::HttpClientOptions;
using nimbrel::common::InternetSettings;
using nimbrel::test::RawExchange;
using nimbrel::test::RawHttpsServer;
using nimbrel::test::TestPki;

// A plain-HTTP proxy on 127.0.0.1 that records each request's first line and
// answers it itself: 200 with the body "proxied" for a forwarded request,
// 403 for a tunnel (CONNECT), so nothing ever leaves the machine.
class RecordingProxy : public nimbrel::test::PlainHttpServer {
 public:
  RecordingProxy()
      : PlainHttpServer([](const std::string& line) {
          return line.starts_with("CONNECT ")
                     ? "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"
                     : nimbrel::test::plain_http_answer("text/plain", "proxied");
        }) {}
};

void set_variable(const char* name, const std::string& value) {
#ifdef _WIN32
  _putenv_s(name, value.c_str());
#else
  ::setenv(name, value.c_str(), 1);
#endif
}

void unset_variable(const char* name) {
#ifdef _WIN32
  _putenv_s(name, "");  // an empty value removes the variable
#else
  ::unsetenv(name);
#endif
}

// Clears every proxy variable for the test and puts them back afterwards.
class ProxyFromInternetSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kNames) {
      if (const char* value = std::getenv(name)) saved_.emplace_back(name, value);
      unset_variable(name);
    }
  }
  void TearDown() override {
    nimbrel::common::test_internet_settings.reset();
    for (const char* name : kNames) unset_variable(name);
    for (const auto& [name, value] : saved_) set_variable(name.c_str(), value);
  }

  static void settings(std::string proxy_server, std::string proxy_override = "",
                       bool enable = true) {
    nimbrel::common::test_internet_settings =
        InternetSettings{enable, std::move(proxy_server), std::move(proxy_override)};
  }

  // The body of a GET of `url`, or the error's text.
  static std::string get(const std::string& url) {
    auto client = get_http_client(HttpClientOptions{.extra_root_pem = TestPki::shared().ca_pem()});
    if (!client) return "no client: " + client.error().text;
    auto response = client->send({.url = url});
    if (!response) return "error: " + response.error().text;
    return response->body;
  }

 private:
  static constexpr const char* kNames[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                           "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};
  std::vector<std::pair<std::string, std::string>> saved_;
};

RawHttpsServer direct_server() {
  return RawHttpsServer(
      [](RawExchange& exchange) { exchange.send(nimbrel::test::http_answer("direct")); });
}

TEST_F(ProxyFromInternetSettings, RequestsGoThroughTheProxyForTheirScheme) {
  RecordingProxy proxy;
  settings("http=" + proxy.address() + ";https=" + proxy.address());
  EXPECT_EQ(get("http://target.nimbrel.test/path?q=1"), "proxied");
  EXPECT_NE(get("https://target.nimbrel.test/secure").find("error: "), std::string::npos);
  EXPECT_EQ(proxy.request_lines(),
            (std::vector<std::string>{"GET http://target.nimbrel.test/path?q=1 HTTP/1.1",
                                      "CONNECT target.nimbrel.test:443 HTTP/1.1"}));
}

TEST_F(ProxyFromInternetSettings, ASchemeWithoutAnEntryGoesDirect) {
  RecordingProxy proxy;
  RawHttpsServer server = direct_server();
  settings("http=" + proxy.address());
  EXPECT_EQ(get(server.base_url() + "/"), "direct");
  EXPECT_TRUE(proxy.request_lines().empty());
}

TEST_F(ProxyFromInternetSettings, OverriddenHostsAndNoProxyGoDirect) {
  RecordingProxy proxy;
  RawHttpsServer server = direct_server();
  settings(proxy.address(), "*.corp.example;127.0.0.*");
  EXPECT_EQ(get(server.base_url() + "/"), "direct");
  settings(proxy.address(), "<local>");
  set_variable("NO_PROXY", "127.0.0.1");
  EXPECT_EQ(get(server.base_url() + "/"), "direct");
  EXPECT_TRUE(proxy.request_lines().empty());
  // And the proxy is used again once neither matches.
  unset_variable("NO_PROXY");
  EXPECT_NE(get(server.base_url() + "/"), "direct");
  EXPECT_EQ(proxy.request_lines(),
            std::vector<std::string>{"CONNECT " + server.host_port() + " HTTP/1.1"});
}

TEST_F(ProxyFromInternetSettings, SwitchedOffSettingsAreNotUsed) {
  RecordingProxy proxy;
  RawHttpsServer server = direct_server();
  settings(proxy.address(), "", false);
  EXPECT_EQ(get(server.base_url() + "/"), "direct");
  EXPECT_TRUE(proxy.request_lines().empty());
}

TEST_F(ProxyFromInternetSettings, AProxyVariableTakesPrecedence) {
  RecordingProxy settings_proxy;
  RecordingProxy environment_proxy;
  settings(settings_proxy.address());
  set_variable("all_proxy", "http://" + environment_proxy.address());
  EXPECT_EQ(get("http://target.nimbrel.test/"), "proxied");
  EXPECT_TRUE(settings_proxy.request_lines().empty());
  EXPECT_EQ(environment_proxy.request_lines(),
            std::vector<std::string>{"GET http://target.nimbrel.test/ HTTP/1.1"});
}

TEST_F(ProxyFromInternetSettings, UpperCaseHttpProxyDoesNotTakePrecedence) {
  RecordingProxy settings_proxy;
  RecordingProxy environment_proxy;
  settings(settings_proxy.address());
  set_variable("HTTP_PROXY", "http://" + environment_proxy.address());
  EXPECT_EQ(get("http://target.nimbrel.test/"), "proxied");
#ifdef _WIN32
  // Windows compares variable names without case: HTTP_PROXY is http_proxy,
  // which names a proxy, so the environment decides.
  EXPECT_TRUE(settings_proxy.request_lines().empty());
  EXPECT_EQ(environment_proxy.request_lines(),
            std::vector<std::string>{"GET http://target.nimbrel.test/ HTTP/1.1"});
#else
  EXPECT_TRUE(environment_proxy.request_lines().empty());
  EXPECT_EQ(settings_proxy.request_lines(),
            std::vector<std::string>{"GET http://target.nimbrel.test/ HTTP/1.1"});
#endif
}

#ifdef _WIN32
// The user's PAC file, served on loopback and evaluated by the system
// (WinHttpGetProxyForUrl) for each request's address: it names the recording
// proxy for one host and DIRECT for the rest.
std::string pac_script(const std::string& proxy_address) {
  return "function FindProxyForURL(url, host) {\n"
         "  if (host == \"target.nimbrel.test\") return \"PROXY " +
         proxy_address +
         "\";\n"
         "  return \"DIRECT\";\n"
         "}\n";
}

TEST_F(ProxyFromInternetSettings, ThePacFileDecidesForEachAddress) {
  RecordingProxy pac_proxy;
  RecordingProxy manual_proxy;
  RawHttpsServer server = direct_server();
  nimbrel::test::PlainHttpServer pac(
      [script = pac_script(pac_proxy.address())](const std::string&) {
        return nimbrel::test::plain_http_answer("application/x-ns-proxy-autoconfig", script);
      });
  nimbrel::common::test_internet_settings =
      InternetSettings{.proxy_enable = true,
                       .proxy_server = manual_proxy.address(),
                       .auto_config_url = "http://" + pac.address() + "/proxy.pac"};
  EXPECT_EQ(get("http://target.nimbrel.test/path?q=1"), "proxied");
  EXPECT_EQ(get(server.base_url() + "/"), "direct");
  EXPECT_EQ(pac_proxy.request_lines(),
            std::vector<std::string>{"GET http://target.nimbrel.test/path?q=1 HTTP/1.1"});
  EXPECT_TRUE(manual_proxy.request_lines().empty());
  ASSERT_FALSE(pac.request_lines().empty());
  EXPECT_EQ(pac.request_lines().front(), "GET /proxy.pac HTTP/1.1");
}

TEST_F(ProxyFromInternetSettings, APacFileThatCannotBeUsedLeavesTheManualProxy) {
  struct Case {
    const char* what;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"not found", nimbrel::test::plain_http_answer("text/html", "gone", 404, "Not Found")},
      {"not a script", nimbrel::test::plain_http_answer("text/plain", "this is no script {")},
  };
  for (const Case& c : cases) {
    RecordingProxy manual_proxy;
    nimbrel::test::PlainHttpServer pac([&c](const std::string&) { return c.answer; });
    nimbrel::common::test_internet_settings =
        InternetSettings{.proxy_enable = true,
                         .proxy_server = manual_proxy.address(),
                         .auto_config_url = "http://" + pac.address() + "/proxy.pac"};
    EXPECT_EQ(get("http://target.nimbrel.test/"), "proxied") << c.what;
    EXPECT_EQ(manual_proxy.request_lines(),
              std::vector<std::string>{"GET http://target.nimbrel.test/ HTTP/1.1"})
        << c.what;
  }
  // And a server that refuses the connection.
  RecordingProxy manual_proxy;
  nimbrel::test::RefusedPort refused;
  nimbrel::common::test_internet_settings =
      InternetSettings{.proxy_enable = true,
                       .proxy_server = manual_proxy.address(),
                       .auto_config_url = "http://" + refused.host_port() + "/proxy.pac"};
  EXPECT_EQ(get("http://target.nimbrel.test/"), "proxied");
  EXPECT_EQ(manual_proxy.request_lines(),
            std::vector<std::string>{"GET http://target.nimbrel.test/ HTTP/1.1"});
}
#endif

}  // namespace
