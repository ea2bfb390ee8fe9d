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
// - Otherwise, when the settings ask for proxy auto-configuration (an
//   AutoConfigURL, or "Automatically detect settings", the flag that
//   DefaultConnectionSettings holds), the system evaluates the PAC file
//   (WinHttpGetProxyForUrl) for the request's address: its first proxy for
//   the request's scheme takes the request, or it goes direct when the file
//   says DIRECT. It is evaluated for each request's address (WinHTTP runs
//   the script, and keeps what detection and download found in its own
//   cache; this program has no script engine). When no PAC file can be
//   found, fetched or run, the manual settings below decide.
// - Otherwise, when ProxyEnable is non-zero and ProxyServer names a proxy for
//   the request's scheme, the request goes through that proxy unless its
//   host matches ProxyOverride. ProxyServer is either one address for every
//   scheme ("proxy:8080") or one per scheme ("http=proxy:8080;https=proxy:8443");
//   in the second form a scheme without an entry goes direct (ftp= and
//   socks= entries are not used). An address without a scheme is an http://
//   proxy. ProxyOverride holds host patterns separated by ";", "*" standing
//   for any run of characters, compared without case; "<local>" matches
//   every host name without a dot. NO_PROXY, when set, still applies to such
//   a proxy and to one from a PAC file (libcurl matches it, as it does for
//   the environment's proxies).
// - Otherwise the request goes direct.
//
// Internet Settings are the user's own: any of the user's programs may change
// them (HKCU), as they may the proxy variables. Whatever decides, a proxy
// sees only the host and port of an HTTPS request, and the server's TLS
// checks are the same with or without it.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace nimbrel::common {

// The proxy values of the current user's Internet Settings, as stored.
struct InternetSettings {
  bool proxy_enable = false;      // ProxyEnable (a DWORD, non-zero: on)
  std::string proxy_server{};     // ProxyServer
  std::string proxy_override{};   // ProxyOverride
  std::string auto_config_url{};  // AutoConfigURL: the PAC file's address
  // "Automatically detect settings": the auto-detect flag of the
  // DefaultConnectionSettings value (under Connections).
  bool auto_detect = false;
  friend bool operator==(const InternetSettings&, const InternetSettings&) = default;

  bool asks_for_auto_configuration() const { return auto_detect || !auto_config_url.empty(); }
};

struct ProxyDecision {
  enum class Source : std::uint8_t {
    Direct,             // no proxy is configured anywhere
    Environment,        // the proxy variables decide, read by libcurl itself
    InternetSettings,   // the manual settings: `proxy` and `no_proxy` below decide
    AutoConfiguration,  // the PAC file: `proxy` and `no_proxy` below decide
  };
  Source source = Source::Direct;
  // Internet Settings or PAC file: the proxy address for libcurl, empty when
  // ProxyOverride or the PAC file sends this request direct.
  std::string proxy{};
  // Internet Settings or PAC file: NO_PROXY's value, for libcurl to match.
  std::string no_proxy{};
  // Why the settings' PAC file did not decide, when they ask for one and the
  // manual settings or nothing decided instead: the system's text.
  std::string auto_configuration_error{};
  friend bool operator==(const ProxyDecision&, const ProxyDecision&) = default;

  // Whether the decision is for the client to set (libcurl reads the
  // environment's variables itself).
  bool sets_proxy() const {
    return source == Source::InternetSettings || source == Source::AutoConfiguration;
  }
};

// The value of an environment variable, or nothing when it is unset.
using VariableLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The system's evaluation of the settings' proxy auto-configuration for one
// address: the proxies it names ("host:port" entries separated by ";" or
// blanks, empty for DIRECT), or why it could not.
using AutoProxyLookup = std::function<std::expected<std::string, std::string>(
    std::string_view url, const InternetSettings& settings)>;

// The decision for one request address (see above). Pure but for what the
// caller gives: the environment, the Internet Settings (none where there are
// none) and the evaluation of their PAC file, called only when the settings
// ask for one and the environment names no proxy (none: not evaluated).
ProxyDecision choose_proxy(std::string_view url, const VariableLookup& variables,
                           const std::optional<InternetSettings>& settings,
                           const AutoProxyLookup& auto_proxy = {});

// The current user's Internet Settings, read from the registry at each call
// (a change applies to the next request). Missing values take the defaults
// above; nothing on systems other than Windows.
std::optional<InternetSettings> current_internet_settings();

// The system's evaluation of the PAC file the settings ask for
// (WinHttpGetProxyForUrl: auto-detection first where it is on, then the
// AutoConfigURL) for the address; an error on systems other than Windows.
std::expected<std::string, std::string> evaluate_auto_proxy(std::string_view url,
                                                            const InternetSettings& settings);

// What the log says about a decision: which source decided, in words.
std::string proxy_source_text(const ProxyDecision& decision,
                              const std::optional<InternetSettings>& settings);

// Decides each request's proxy from its sources and logs, at INFO and once
// in its life, which source decided the first request.
class ProxyChooser {
 public:
  struct Sources {
    VariableLookup variables;
    std::function<std::optional<InternetSettings>()> internet_settings;
    AutoProxyLookup auto_proxy;
  };
  explicit ProxyChooser(Sources sources) : sources_(std::move(sources)) {}

  ProxyDecision choose(std::string_view url);

 private:
  Sources sources_;
  std::once_flag reported_;
};

// The process's chooser over the live sources (the environment, the
// registry, the system's PAC evaluation): what the HTTP clients use, so the
// source is logged once per start.
ProxyDecision choose_request_proxy(std::string_view url);

}  // namespace nimbrel::common
