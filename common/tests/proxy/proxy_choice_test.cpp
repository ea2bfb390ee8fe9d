// Which proxy a request goes through, from the proxy variables and the
// user's Internet Settings.
#include <gtest/gtest.h>

#include <map>

#include "nimbrel/common/proxy.hpp"

namespace nimbrel::common {
namespace {

using Source = ProxyDecision::Source;
using Variables = std::map<std::string, std::string, std::less<>>;

VariableLookup lookup_in(const Variables& variables) {
  return [&variables](std::string_view name) -> std::optional<std::string> {
    const auto found = variables.find(name);
    if (found == variables.end()) return std::nullopt;
    return found->second;
  };
}

ProxyDecision through(std::string proxy, std::string no_proxy = "") {
  return {Source::InternetSettings, std::move(proxy), std::move(no_proxy)};
}

const ProxyDecision kDirect{};
const ProxyDecision kEnvironment{Source::Environment};

TEST(ProxyChoice, EnvironmentFirstThenInternetSettings) {
  const InternetSettings enabled{true, "settings-proxy:8080", ""};
  struct Case {
    const char* what;
    Variables variables;
    std::optional<InternetSettings> settings;
    std::string url;
    ProxyDecision expected;
  };
  const std::vector<Case> cases = {
      {"nothing anywhere", {}, std::nullopt, "https://a.example/", kDirect},
      {"no settings on this system",
       {{"https_proxy", "http://env:1"}},
       std::nullopt,
       "https://a.example/",
       kEnvironment},
      {"https_proxy wins over the settings",
       {{"https_proxy", "http://env:1"}},
       enabled,
       "https://a.example/",
       kEnvironment},
      {"upper-case HTTPS_PROXY counts",
       {{"HTTPS_PROXY", "http://env:1"}},
       enabled,
       "https://a.example/",
       kEnvironment},
      {"http_proxy counts",
       {{"http_proxy", "http://env:1"}},
       enabled,
       "http://a.example/",
       kEnvironment},
      {"all_proxy counts",
       {{"all_proxy", "http://env:1"}},
       enabled,
       "https://a.example/",
       kEnvironment},
      {"ALL_PROXY counts",
       {{"ALL_PROXY", "http://env:1"}},
       enabled,
       "https://a.example/",
       kEnvironment},
      {"a proxy variable for another scheme still means the environment decides",
       {{"http_proxy", "http://env:1"}},
       enabled,
       "https://a.example/",
       kEnvironment},
      {"upper-case HTTP_PROXY is ignored: the settings decide",
       {{"HTTP_PROXY", "http://attacker:1"}},
       enabled,
       "http://a.example/",
       through("http://settings-proxy:8080")},
      {"an empty variable is unset",
       {{"https_proxy", ""}, {"ALL_PROXY", ""}},
       enabled,
       "https://a.example/",
       through("http://settings-proxy:8080")},
      {"NO_PROXY alone names no proxy; it goes along for libcurl",
       {{"NO_PROXY", "internal.example"}},
       enabled,
       "https://a.example/",
       through("http://settings-proxy:8080", "internal.example")},
      {"lower-case no_proxy before NO_PROXY",
       {{"no_proxy", "low"}, {"NO_PROXY", "UP"}},
       enabled,
       "https://a.example/",
       through("http://settings-proxy:8080", "low")},
      {"settings switched off",
       {},
       InternetSettings{false, "settings-proxy:8080", ""},
       "https://a.example/",
       kDirect},
      {"settings on without a server",
       {},
       InternetSettings{true, "", ""},
       "https://a.example/",
       kDirect},
      {"an address that does not parse goes direct", {}, enabled, "not a url", kDirect},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(choose_proxy(c.url, lookup_in(c.variables), c.settings), c.expected) << c.what;
  }
}

TEST(ProxyChoice, ProxyServerSingleOrPerScheme) {
  struct Case {
    std::string proxy_server;
    std::string url;
    ProxyDecision expected;
  };
  const std::vector<Case> cases = {
      {"proxy:8080", "https://a.example/", through("http://proxy:8080")},
      {"proxy:8080", "http://a.example/", through("http://proxy:8080")},
      {"  proxy:8080 ; ", "https://a.example/", through("http://proxy:8080")},
      {"https://secure-proxy:443", "https://a.example/", through("https://secure-proxy:443")},
      {"http=p1:80;https=p2:443", "http://a.example/", through("http://p1:80")},
      {"http=p1:80;https=p2:443", "https://a.example/", through("http://p2:443")},
      {"http=p1:80; HTTPS = p2:443 ;ftp=p3:21", "HTTPS://a.example/", through("http://p2:443")},
      {"http=p1:80", "https://a.example/", kDirect},  // no entry for https
      {"ftp=p3:21;socks=p4:1080", "https://a.example/", kDirect},
      {"https=", "https://a.example/", kDirect},
  };
  for (const Case& c : cases) {
    const InternetSettings settings{true, c.proxy_server, ""};
    EXPECT_EQ(choose_proxy(c.url, lookup_in({}), settings), c.expected)
        << c.proxy_server << " for " << c.url;
  }
}

TEST(ProxyChoice, ProxyOverrideSendsMatchingHostsDirect) {
  struct Case {
    std::string proxy_override;
    std::string url;
    bool direct;
  };
  const std::vector<Case> cases = {
      {"<local>", "https://intranet/", true},
      {"<local>", "https://intranet:8443/path", true},
      {"<local>", "https://a.example/", false},
      {"<LOCAL>", "https://intranet/", true},
      {"*.corp.example", "https://wiki.corp.example/", true},
      {"*.corp.example", "https://WIKI.Corp.Example/", true},
      {"*.corp.example", "https://corp.example/", false},
      {"*.corp.example", "https://corp.example.evil.test/", false},
      {"10.*", "http://10.1.2.3:8080/", true},
      {"10.*", "http://110.1.2.3/", false},
      {"a.example", "https://a.example/", true},
      {"a.example", "https://ba.example/", false},
      {"a*b*c", "https://axxbyyc/", true},
      {"a*b*c", "https://axxbyyd/", false},
      {"*", "https://anything.example/", true},
      {"one.example; *.two.example ;<local>", "https://x.two.example/", true},
      {"one.example;;", "https://one.example/", true},
      {"a.example", "https://user:pw@a.example/", true},
      {"a.example", "https://evil.test/?a.example", false},
      {"a.example", "https://evil.test#@a.example", false},
      {"::1", "http://[::1]:8080/", true},
      {"", "https://a.example/", false},
  };
  for (const Case& c : cases) {
    const InternetSettings settings{true, "proxy:8080", c.proxy_override};
    const ProxyDecision decision = choose_proxy(c.url, lookup_in({}), settings);
    EXPECT_EQ(decision, through(c.direct ? "" : "http://proxy:8080"))
        << c.proxy_override << " for " << c.url;
  }
}

}  // namespace
}  // namespace nimbrel::common
