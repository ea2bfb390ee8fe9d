// An IP address, version 4 or 6, as the configuration file, the setup screen
// and the registration request read and write it.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace nimbrel::common {

class IpAddr {
 public:
  enum class Family : std::uint8_t { V4, V6 };

  static IpAddr v4(const std::array<std::uint8_t, 4>& octets);
  static IpAddr v6(const std::array<std::uint8_t, 16>& octets);

  // Reads an address in its text form: dotted decimal (four decimal numbers
  // 0..255 without leading zeros) or an RFC 4291 IPv6 text form (with "::",
  // with an embedded dotted quad; no zone, no brackets). The error text is
  // "invalid IP address syntax".
  static std::expected<IpAddr, std::string> parse(std::string_view text);

  Family family() const { return family_; }
  bool is_v4() const { return family_ == Family::V4; }
  // For V4 the first four bytes hold the address, the rest are zero.
  const std::array<std::uint8_t, 16>& octets() const { return octets_; }

  // Dotted decimal for V4, the RFC 5952 compressed form for V6.
  std::string to_string() const;

  friend bool operator==(const IpAddr&, const IpAddr&) = default;

 private:
  IpAddr(Family family, const std::array<std::uint8_t, 16>& octets)
      : family_(family), octets_(octets) {}

  Family family_ = Family::V4;
  std::array<std::uint8_t, 16> octets_{};
};

}  // namespace nimbrel::common
