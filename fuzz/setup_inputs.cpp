// The readers of the setup screen's typed texts: the client id (UUID), the
// addresses and the ports. Each is checked against a plain statement of what
// it must accept: the UUID's 8-4-4-4-12 hex form, the system's own reader of
// IPv4 and IPv6 text (inet_pton), a decimal number with one optional "+".
// Every accepted address prints in a form that reads as the same address.
#include <arpa/inet.h>

#include <algorithm>
#include <optional>

#include "check.hpp"
#include "nimbrel/common/ip_addr.hpp"
#include "nimbrel/installer/ui/input_readers.hpp"

namespace {

namespace ui = nimbrel::installer::ui;
using nimbrel::common::IpAddr;
using nimbrel::fuzz::require;

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool is_uuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_place ? text[i] != '-' : !is_hex_digit(text[i])) return false;
  }
  return true;
}

void check_uuid(std::string_view text) {
  const auto read = ui::read_uuid(text);
  require(read.has_value() == is_uuid(text), "a client id is accepted exactly in UUID form");
  if (read) return;
  const auto bad = std::ranges::find_if(text, [](char c) { return c != '-' && !is_hex_digit(c); });
  if (bad != text.end()) {
    const std::string position = " at " + std::to_string(bad - text.begin() + 1);
    require(read.error().starts_with("invalid character: ") && read.error().ends_with(position),
            "a wrong character is named with its position");
  } else {
    require(read.error().starts_with("invalid group "), "a wrong shape names the groups");
  }
}

// The number a port text holds, or nothing: one optional "+", then digits.
std::optional<std::uint32_t> decimal(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  while (text.size() > 1 && text.front() == '0') text.remove_prefix(1);
  if (text.size() > 5) return 100000;  // too large, whatever the digits
  return static_cast<std::uint32_t>(std::stoul(std::string(text)));
}

void check_port(std::string_view text) {
  const auto number = decimal(text);
  const auto u16 = ui::read_u16(text);
  require(u16.has_value() == (number && *number <= 65535), "a 16-bit number is read as decimal");
  if (u16) {
    require(*u16 == *number, "a 16-bit number has the value of its digits");
    require(ui::read_u16(std::to_string(*u16)) == u16, "a number reads back from its digits");
  }
  const auto port = ui::read_port(text);
  require(port.has_value() == (u16 && (*u16 == 443 || *u16 > 1024)), "a port is 443 or above 1024");
  if (u16 && !port)
    require(port.error() == ui::kPortRangeError, "the range error is the one shown");
}

void check_address(std::string_view text) {
  const auto read = IpAddr::parse(text);
  if (text.find('\0') == std::string_view::npos) {
    const std::string c_text(text);
    std::array<std::uint8_t, 16> system{};
    if (inet_pton(AF_INET, c_text.c_str(), system.data()) == 1) {
      require(read && read->is_v4() &&
                  std::equal(system.begin(), system.begin() + 4, read->octets().begin()),
              "an IPv4 address reads as the system reads it");
    } else if (inet_pton(AF_INET6, c_text.c_str(), system.data()) == 1) {
      require(read && !read->is_v4() && read->octets() == system,
              "an IPv6 address reads as the system reads it");
    } else {
      require(!read, "what the system refuses as an address is refused");
    }
  }
  if (!read) {
    require(read.error() == "invalid IP address syntax", "the address error is the one shown");
    return;
  }
  const std::string printed = read->to_string();
  const auto again = IpAddr::parse(printed);
  require(again && *again == *read, "a printed address reads as the same address");
  require(again->to_string() == printed, "an address prints one way");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = nimbrel::fuzz::as_text(data, size);
  check_uuid(text);
  check_port(text);
  check_address(text);
  return 0;
}
