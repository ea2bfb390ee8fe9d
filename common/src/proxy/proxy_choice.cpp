/*
 * Decides which source sets a request's proxy. Any non-empty proxy variable in the environment
 * wins outright. Otherwise, with Internet Settings present and a URL that parses, the
 * auto-configuration lookup is tried when the settings ask for it. Its failure is only recorded,
 * and the static ProxyServer is used when ProxyEnable is set, with ProxyOverride patterns able to
 * clear the proxy per host. Every decision except the environment's carries the environment's
 * no_proxy value along.
 */
#include <algorithm>
#include <vector>

#include "nimbrel/common/ascii_case.hpp"
#include "nimbrel/common/proxy.hpp"

namespace nimbrel::common {

namespace {

// Strips only spaces and tabs, not other whitespace.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The non-empty entries of a ";"-separated list, trimmed.
std::vector<std::string_view> entries_of(std::string_view list) {
  // For example, " a; ;b;" gives {"a", "b"}: blank entries and the empty tail after the last ";"
  // are dropped.
  std::vector<std::string_view> entries;
  while (!list.empty()) {
    const std::size_t end = list.find(';');
    const std::string_view entry = trim(list.substr(0, end));
    if (!entry.empty()) entries.push_back(entry);
    if (end == std::string_view::npos) break;
    list.remove_prefix(end + 1);
  }
  return entries;
}

struct Target {
  std::string scheme;  // lower case
  std::string host;    // lower case, without the brackets of an IPv6 address
};

std::optional<Target> target_of(std::string_view url) {
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  std::string_view authority = url.substr(scheme_end + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  std::string_view host;
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
  } else {
    host = authority.substr(0, authority.find(':'));
  }
  return Target{ascii_lowercase(url.substr(0, scheme_end)), ascii_lowercase(host)};
}

// A variable that is set but empty counts as unset, so "http_proxy=" names no proxy.
std::optional<std::string> non_empty(const VariableLookup& variables, std::string_view name) {
  auto value = variables(name);
  if (value && value->empty()) value.reset();
  return value;
}

bool names_a_proxy(const VariableLookup& variables) {
  // Not HTTP_PROXY: see the header.
  for (std::string_view name :
       {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    if (non_empty(variables, name)) return true;
  }
  return false;
}

// ProxyServer's address for the scheme, if it names one.
std::optional<std::string> server_for(std::string_view proxy_server, std::string_view scheme) {
  const std::vector<std::string_view> entries = entries_of(proxy_server);
  std::optional<std::string_view> address;
  const bool per_scheme = std::ranges::any_of(
      entries, [](std::string_view entry) { return entry.find('=') != std::string_view::npos; });
  if (!per_scheme) {
    if (!entries.empty()) address = entries.front();
  } else {
    for (std::string_view entry : entries) {
      const std::size_t equals = entry.find('=');
      if (equals == std::string_view::npos) continue;
      if (equals_ignoring_ascii_case(trim(entry.substr(0, equals)), scheme)) {
        address = trim(entry.substr(equals + 1));
        break;
      }
    }
  }
  if (!address || address->empty()) return std::nullopt;
  if (address->find("://") != std::string_view::npos) return std::string(*address);
  return "http://" + std::string(*address);
}

// `*` matches any run of characters; the rest compares without case.
bool matches_pattern(std::string_view host, std::string_view pattern) {
  std::size_t h = 0, p = 0;
  std::size_t star = std::string_view::npos, resume = 0;
  // Backtracking match. On a mismatch after a "*", the star swallows one more host character and
  // the comparison restarts there. Only the pattern is lowered, because target_of already lowered
  // the host. For example, "*.ex.com" matches "a.b.ex.com".
  while (h < host.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = h;
    } else if (p < pattern.size() && ascii_lower(pattern[p]) == host[h]) {
      ++p;
      ++h;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      h = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Trailing stars were skipped just above, so they match an empty rest.
  return p == pattern.size();
}

bool overridden(std::string_view host, std::string_view proxy_override) {
  for (std::string_view pattern : entries_of(proxy_override)) {
    // "<local>" bypasses only dotless hosts such as "intranet".
    if (equals_ignoring_ascii_case(pattern, "<local>")) {
      if (host.find('.') == std::string_view::npos) return true;
    } else if (matches_pattern(host, pattern)) {
      return true;
    }
  }
  return false;
}

}  // namespace

ProxyDecision choose_proxy(std::string_view url, const VariableLookup& variables,
                           const std::optional<InternetSettings>& settings,
                           const AutoProxyLookup& auto_proxy) {
  // Checked before the settings or the URL, so the environment decides even for a URL that does
  // not parse.
  if (names_a_proxy(variables)) return {.source = ProxyDecision::Source::Environment};
  if (!settings) return {};
  const auto target = target_of(url);
  if (!target) return {};
  // Lowercase no_proxy is preferred, and an empty one falls through to NO_PROXY.
  const std::string no_proxy = non_empty(variables, "no_proxy")
                                   .or_else([&] { return non_empty(variables, "NO_PROXY"); })
                                   .value_or("");
  std::string auto_configuration_error;
  if (settings->asks_for_auto_configuration() && auto_proxy) {
    const auto proxies = auto_proxy(url, *settings);
    if (proxies) {
      // The system's answer takes the form of ProxyServer's, its entries
      // separated by blanks or ";": the first usable one counts.
      std::string list = *proxies;
      // Blanks become ";" so server_for parses the answer. An answer with no entry for the scheme
      // still decides, leaving an empty proxy.
      std::ranges::replace_if(
          list, [](char c) { return c == ' ' || c == '\t'; }, ';');
      return {.source = ProxyDecision::Source::AutoConfiguration,
              .proxy = server_for(list, target->scheme).value_or(""),
              .no_proxy = no_proxy};
    }
    // The failure is kept for the log, and the static ProxyServer is tried next.
    auto_configuration_error = proxies.error();
  }
  ProxyDecision decision{.auto_configuration_error = auto_configuration_error};
  // Returns the default source, carrying any auto-configuration error.
  if (!settings->proxy_enable) return decision;
  const auto server = server_for(settings->proxy_server, target->scheme);
  if (!server) return decision;
  decision.source = ProxyDecision::Source::InternetSettings;
  // For an overridden host, Internet Settings still decides but the proxy stays empty.
  if (!overridden(target->host, settings->proxy_override)) decision.proxy = *server;
  decision.no_proxy = no_proxy;
  return decision;
}

}  // namespace nimbrel::common
