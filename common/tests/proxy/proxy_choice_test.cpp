// Which proxy a request goes through, from the proxy variables and the
// user's Internet Settings.
#include <gtest/gtest.h>

#include <map>
#include <ostream>

#include "nimbrel/common/proxy.hpp"
#include "nimbrel/test/log_capture.hpp"

namespace nimbrel::common {

// For readable failures.
void PrintTo(const ProxyDecision& decision, std::ostream* out) {
  *out << "{source " << static_cast<int>(decision.source) << ", proxy \"" << decision.proxy
       << "\", no_proxy \"" << decision.no_proxy << "\", error \""
       << decision.auto_configuration_error << "\"}";
}

namespace {

using Source = ProxyDecision::Source;
using Variables = std::map<std::string, std::string, std::less<>>;

// Wraps a map as a VariableLookup: an absent name yields nullopt and a present one yields its
// value, even an empty one. The lambda holds the map by reference, so the map must outlive every
// call. A temporary, as in lookup_in({}), lasts only to the end of the full expression, which here
// includes the choose_proxy call.
VariableLookup lookup_in(const Variables& variables) {
  return [&variables](std::string_view name) -> std::optional<std::string> {
    const auto found = variables.find(name);
    if (found == variables.end()) return std::nullopt;
    return found->second;
  };
}

// Builds the decision expected when Internet Settings decide. An empty proxy means the request
// goes direct, yet the source stays InternetSettings, as the ProxyOverride cases expect. no_proxy
// carries the NO_PROXY value that is passed along.
ProxyDecision through(std::string proxy, std::string no_proxy = "") {
  return {Source::InternetSettings, std::move(proxy), std::move(no_proxy)};
}

// A default decision, expected when no source names a proxy or the address does not parse.
const ProxyDecision kDirect{};
// Only the source is set, so when the environment decides, choose_proxy leaves proxy and no_proxy
// empty.
const ProxyDecision kEnvironment{Source::Environment};

// Any non-empty https_proxy, HTTPS_PROXY, http_proxy, all_proxy or ALL_PROXY hands the decision to
// the environment, whatever the URL's scheme. HTTP_PROXY alone does not, and an empty variable
// counts as unset. NO_PROXY names no proxy but is copied into the decision, with no_proxy read
// before NO_PROXY.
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
  // Each case gets a fresh lookup over its own map, and the message names the case that failed.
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
    // Settings switched on with no ProxyOverride, so only the ProxyServer string varies.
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
    // A matched host expects through(""), an InternetSettings decision with no proxy, not kDirect.
    EXPECT_EQ(decision, through(c.direct ? "" : "http://proxy:8080"))
        << c.proxy_override << " for " << c.url;
  }
}

// Stands in for the system's evaluation of the PAC file: answers by the
// request's host and remembers the addresses it was asked about.
struct FakePac {
  // Answers keyed by host: either a PAC result string or an error text. std::map iterates in key
  // order, so the first key that matches wins.
  std::map<std::string, std::expected<std::string, std::string>, std::less<>> answers;
  std::vector<std::string> asked{};

  // The lambda captures this, so the FakePac must outlive the returned lookup and stay where it
  // is. Each call records the URL before answering. A key matches only when the URL contains "://"
  // + host + "/", so a port or a missing slash after the host finds no answer and yields an error
  // naming the URL.
  AutoProxyLookup lookup() {
    return [this](std::string_view url,
                  const InternetSettings&) -> std::expected<std::string, std::string> {
      asked.emplace_back(url);
      for (const auto& [host, answer] : answers) {
        if (url.find("://" + host + "/") != std::string_view::npos) return answer;
      }
      return std::unexpected("no answer for " + std::string(url));
    };
  }
};

// Expected decision when the PAC evaluation decides. An empty proxy is the PAC file's DIRECT.
ProxyDecision from_pac(std::string proxy, std::string no_proxy = "") {
  return {Source::AutoConfiguration, std::move(proxy), std::move(no_proxy)};
}

TEST(ProxyChoice, APacFileDecidesBeforeTheManualSettings) {
  // Fields in order: proxy enabled, ProxyServer, ProxyOverride, PAC file address, and, as
  // detect_only uses it, automatic detection.
  const InternetSettings pac_and_manual{true, "manual:8080", "<local>",
                                        "http://wpad.corp/proxy.pac"};
  const InternetSettings pac_only{false, "", "", "http://wpad.corp/proxy.pac"};
  const InternetSettings detect_only{false, "", "", "", true};
  const InternetSettings manual_only{true, "manual:8080", ""};
  // Returned by the fake for broken.example and expected back, unchanged, as the decision's error.
  const std::string failed = "The proxy auto-configuration script could not be downloaded";
  struct Case {
    const char* what;
    Variables variables;
    InternetSettings settings;
    std::string url;
    ProxyDecision expected;
    // Whether the auto-proxy lookup must have been called, exactly once, with this request's URL.
    bool evaluated;
  };
  const std::vector<Case> cases = {
      {"the PAC file's proxy",
       {},
       pac_and_manual,
       "https://a.example/",
       from_pac("http://pac:3128"),
       true},
      {"DIRECT in the PAC file", {}, pac_and_manual, "https://direct.example/", from_pac(""), true},
      {"the first of the PAC file's proxies, however separated",
       {},
       pac_only,
       "https://list.example/",
       from_pac("http://first:1"),
       true},
      {"the first, separated by blanks",
       {},
       pac_only,
       "https://blanks.example/",
       from_pac("http://first:1"),
       true},
      {"ProxyOverride is the manual proxy's: the PAC file decides for intranet names too",
       {},
       pac_and_manual,
       "https://intranet/",
       from_pac("http://pac:3128"),
       true},
      {"NO_PROXY goes along for libcurl",
       {{"NO_PROXY", "internal.example"}},
       pac_only,
       "https://a.example/",
       from_pac("http://pac:3128", "internal.example"),
       true},
      {"automatic detection alone asks the system too",
       {},
       detect_only,
       "https://a.example/",
       from_pac("http://pac:3128"),
       true},
      {"a PAC file that fails: the manual proxy decides",
       {},
       pac_and_manual,
       "https://broken.example/",
       {Source::InternetSettings, "http://manual:8080", "", failed},
       true},
      {"a PAC file that fails and no manual proxy: direct",
       {},
       pac_only,
       "https://broken.example/",
       {Source::Direct, "", "", failed},
       true},
      {"a proxy variable first: the PAC file is not even fetched",
       {{"https_proxy", "http://env:1"}},
       pac_and_manual,
       "https://a.example/",
       kEnvironment,
       false},
      {"no PAC file asked for: not evaluated",
       {},
       manual_only,
       "https://a.example/",
       through("http://manual:8080"),
       false},
      {"an address that does not parse goes direct unevaluated",
       {},
       pac_only,
       "not a url",
       kDirect,
       false},
  };
  for (const Case& c : cases) {
    // A fresh FakePac for each case, so asked starts empty. The two list answers differ only in
    // their separators and must both yield first:1.
    FakePac pac{.answers = {{"a.example", "pac:3128"},
                            {"intranet", "pac:3128"},
                            {"direct.example", ""},
                            {"list.example", "first:1; second:2"},
                            {"blanks.example", " first:1  second:2"},
                            {"broken.example", std::unexpected(failed)}}};
    EXPECT_EQ(choose_proxy(c.url, lookup_in(c.variables), c.settings, pac.lookup()), c.expected)
        << c.what;
    // Evaluated for this request's own address, once.
    EXPECT_EQ(pac.asked, c.evaluated ? std::vector<std::string>{c.url} : std::vector<std::string>{})
        << c.what;
  }
}

// Three requests with different hosts, schemes and PAC answers still produce exactly one Info line
// on the common target. The line names the source that decided and, after a failed PAC file, the
// PAC address and the error text the lookup returned.
TEST(ProxyChooser, LogsWhichSourceDecidedOnceAtInfo) {
  struct Case {
    const char* what;
    Variables variables;
    InternetSettings settings;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"environment",
       {{"ALL_PROXY", "http://env:1"}},
       {},
       "Proxies: the environment's proxy variables decide"},
      {"PAC file",
       {},
       {false, "", "", "http://wpad.corp/proxy.pac"},
       "Proxies: the proxy auto-configuration of Internet Settings decides (the PAC file "
       "http://wpad.corp/proxy.pac)"},
      {"detection, then PAC file",
       {},
       {false, "", "", "http://wpad.corp/proxy.pac", true},
       "Proxies: the proxy auto-configuration of Internet Settings decides (automatic detection, "
       "then the PAC file http://wpad.corp/proxy.pac)"},
      {"manual",
       {},
       {true, "manual:8080", ""},
       "Proxies: the proxy server of Internet Settings decides"},
      {"manual after a PAC file that failed",
       {},
       {true, "manual:8080", "", "http://gone.corp/proxy.pac"},
       "Proxies: the proxy server of Internet Settings decides (the proxy auto-configuration of "
       "Internet Settings, the PAC file http://gone.corp/proxy.pac, could not be used: download "
       "failed)"},
      {"nothing", {}, {}, "Proxies: no proxy is configured, requests go direct"},
      {"nothing after a PAC file that failed",
       {},
       {false, "", "", "http://gone.corp/proxy.pac"},
       "Proxies: no proxy is configured, requests go direct (the proxy auto-configuration of "
       "Internet Settings, the PAC file http://gone.corp/proxy.pac, could not be used: download "
       "failed)"},
  };
  for (const Case& c : cases) {
    test::LogCapture log;
    // The variables, the Internet Settings provider and the PAC evaluation are handed in as
    // functions.
    ProxyChooser chooser({
        .variables = lookup_in(c.variables),
        .internet_settings = [&c] { return std::optional<InternetSettings>(c.settings); },
        .auto_proxy = [](std::string_view url, const InternetSettings& settings)
            -> std::expected<std::string, std::string> {
          // A PAC address containing "gone" fails for every request, which drives the fallback
          // lines.
          if (settings.auto_config_url.find("gone") != std::string::npos) {
            return std::unexpected("download failed");
          }
          // The answer differs from request to request, DIRECT for direct.example and a proxy for
          // the others, yet only one line may be logged.
          return url.find("direct") != std::string_view::npos ? "" : "pac:3128";
        },
    });
    chooser.choose("https://a.example/");
    chooser.choose("https://direct.example/");
    chooser.choose("http://b.example/");
    std::vector<std::string> lines;
    for (const test::CapturedEvent& event : log.events()) {
      EXPECT_EQ(event.level, log::Level::Info) << c.what;
      EXPECT_EQ(event.target, log::targets::kCommon) << c.what;
      lines.push_back(event.message);
    }
    EXPECT_EQ(lines, std::vector<std::string>{c.line}) << c.what;
  }
}

}  // namespace
}  // namespace nimbrel::common
