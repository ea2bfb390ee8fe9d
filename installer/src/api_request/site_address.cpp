/*
 * Decides whether a site string is nothing but a host with an optional port, so that it can be
 * placed into an https address unchanged. A bracketed IPv6 address, a host name of RFC 1123
 * labels, or a dotted IPv4 address may be followed by ':' and a port from 1 to 65535. Anything
 * else, such as user info, a path or a second colon, is rejected.
 */
#include "site_address.hpp"

#include <algorithm>
#include <cstdint>

#include "nimbrel/common/ip_addr.hpp"

namespace nimbrel::installer::api_request::detail {

namespace {

using common::IpAddr;

bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_ascii_alnum(char c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_ascii_hex_digit(char c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// 1 to 65535, in decimal digits.
bool is_port(std::string_view text) {
  // At most five digits keeps the value below 100000, so it cannot overflow; "00080" passes as 80,
  // while "0" and "65536" fail.
  if (text.empty() || text.size() > 5 || !std::ranges::all_of(text, is_ascii_digit)) return false;
  std::uint32_t value = 0;
  for (char c : text) value = value * 10 + static_cast<std::uint32_t>(c - '0');
  return value >= 1 && value <= 65535;
}

// Letters, digits and inner hyphens, 1 to 63 of them (RFC 1123).
bool is_label(std::string_view label) {
  return !label.empty() && label.size() <= 63 && label.front() != '-' && label.back() != '-' &&
         std::ranges::all_of(label, [](char c) { return is_ascii_alnum(c) || c == '-'; });
}

// A label that URL readers take for a number ("1", "0x7f"), which makes the
// whole host an IPv4 address in one of their notations ("127.1", "2130706433").
bool reads_as_number(std::string_view label) {
  if (std::ranges::all_of(label, is_ascii_digit)) return true;
  return label.size() >= 2 && label[0] == '0' && (label[1] == 'x' || label[1] == 'X') &&
         std::ranges::all_of(label.substr(2), is_ascii_hex_digit);
}

bool is_host_name(std::string_view host) {
  std::string_view name = host;
  // One trailing dot is allowed, and the 253 limit counts the name without it.
  if (name.ends_with('.')) name.remove_suffix(1);  // an absolute name
  if (name.empty() || name.size() > 253) return false;
  std::string_view last_label;
  for (std::string_view rest = name;;) {
    const std::size_t dot = rest.find('.');
    last_label = rest.substr(0, dot);
    if (!is_label(last_label)) return false;
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  // A last label such as "1" or "0x7f" makes the whole host an address: "a.1" is rejected unless
  // IpAddr::parse reads the host as IPv4.
  if (!reads_as_number(last_label)) return true;
  const auto address = IpAddr::parse(host);
  return address && address->is_v4();
}

}  // namespace

bool is_site_address(std::string_view site) {
  std::string_view host = site;
  std::string_view port;
  bool has_port = false;
  if (site.starts_with('[')) {
    const std::size_t close = site.find(']');
    if (close == std::string_view::npos) return false;
    const auto address = IpAddr::parse(site.substr(1, close - 1));
    if (!address || address->is_v4()) return false;
    const std::string_view after = site.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return false;
      has_port = true;
      port = after.substr(1);
    }
    return !has_port || is_port(port);
  }
  // The first colon splits host from port, so "a:1:2" leaves the port "1:2", which fails.
  if (const std::size_t colon = site.find(':'); colon != std::string_view::npos) {
    host = site.substr(0, colon);
    port = site.substr(colon + 1);
    has_port = true;
  }
  return is_host_name(host) && (!has_port || is_port(port));
}

}  // namespace nimbrel::installer::api_request::detail
