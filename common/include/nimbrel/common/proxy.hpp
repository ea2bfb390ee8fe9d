// Which proxy a request goes through: the proxy variables of the environment
// and, on Windows, the current user's Internet Settings
// (HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings).
//
// How the two combine:
// - The environment first. When it names any proxy (http_proxy, https_proxy
//   or HTTPS_PROXY, all_proxy or ALL_PROXY, either case but for HTTP_PROXY),
//   the proxies are configured there, and libcurl reads the variables itself
//   exactly as on Linux, NO_PROXY included; Internet Settings are not read.
//   Upper-case HTTP_PROXY stays ignored on purpose: where a program runs
//   under a web server, a request's "Proxy:" header arrives as HTTP_PROXY,
//   and a client of that server would choose where our requests go. (Windows
//   compares variable names without case, so there HTTP_PROXY and http_proxy
//   are one variable.)
// - Otherwise, when ProxyEnable is non-zero and ProxyServer names a proxy for
//   the request's scheme, the request goes through that proxy unless its
//   host matches ProxyOverride. ProxyServer is either one address for every
//   scheme ("proxy:8080") or one per scheme ("http=proxy:8080;https=proxy:8443");
//   in the second form a scheme without an entry goes direct (ftp= and
//   socks= entries are not used). An address without a scheme is an http://
//   proxy. ProxyOverride holds host patterns separated by ";", "*" standing
//   for any run of characters, compared without case; "<local>" matches
//   every host name without a dot. NO_PROXY, when set, still applies to such
//   a proxy (libcurl matches it, as it does for the environment's proxies).
// - Otherwise the request goes direct.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace nimbrel::common {

// The three proxy values of the current user's Internet Settings, as stored.
struct InternetSettings {
  bool proxy_enable = false;   // ProxyEnable (a DWORD, non-zero: on)
  std::string proxy_server;    // ProxyServer
  std::string proxy_override;  // ProxyOverride
  friend bool operator==(const InternetSettings&, const InternetSettings&) = default;
};

struct ProxyDecision {
  enum class Source : std::uint8_t {
    Direct,            // no proxy is configured anywhere
    Environment,       // the proxy variables decide, read by libcurl itself
    InternetSettings,  // `proxy` and `no_proxy` below decide
  };
  Source source = Source::Direct;
  // Internet Settings: the proxy address for libcurl, empty when ProxyOverride
  // sends this request direct.
  std::string proxy{};
  // Internet Settings: NO_PROXY's value, for libcurl to match.
  std::string no_proxy{};
  friend bool operator==(const ProxyDecision&, const ProxyDecision&) = default;
};

// The value of an environment variable, or nothing when it is unset.
using VariableLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The decision for one request address (see above). Pure: the caller gives
// the environment and the Internet Settings (none where there are none).
ProxyDecision choose_proxy(std::string_view url, const VariableLookup& variables,
                           const std::optional<InternetSettings>& settings);

// The current user's Internet Settings, read from the registry at each call
// (a change applies to the next request). Missing values take the defaults
// above; nothing on systems other than Windows.
std::optional<InternetSettings> current_internet_settings();

}  // namespace nimbrel::common
