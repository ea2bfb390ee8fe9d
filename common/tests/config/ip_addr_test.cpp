/*
 * Tests for IpAddr: parse accepts plain dotted IPv4 and IPv6 text, refuses anything else with one
 * fixed message, and to_string writes a canonical form that parses back to the same address. An
 * address holds sixteen octets in network order plus a family, and equality compares both.
 */
#include "nimbrel/common/ip_addr.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nimbrel::common {
namespace {

// One accepted text, the family it must parse to, and its canonical written form.
struct ReadCase {
  std::string text;
  IpAddr::Family family;
  std::string written;  // the canonical text form of the address read
};

// Canonical IPv6 is lowercase hex without leading zeros, and :: replaces the longest run of two or
// more zero groups, taking the first run on a tie, so 1:0:0:2:0:0:0:3 becomes 1:0:0:2::3. A single
// zero group at either end is written as 0.
TEST(IpAddrTest, ReadsAcceptedFormsAndWritesCanonicalText) {
  using enum IpAddr::Family;
  const std::vector<ReadCase> cases = {
      {"0.0.0.0", V4, "0.0.0.0"},
      {"255.255.255.255", V4, "255.255.255.255"},
      {"192.168.1.10", V4, "192.168.1.10"},
      {"::", V6, "::"},
      {"::1", V6, "::1"},
      {"0:0:0:0:0:0:0:0", V6, "::"},
      {"2001:DB8::1", V6, "2001:db8::1"},
      {"2001:0db8:0000:0000:0000:0000:0000:0001", V6, "2001:db8::1"},
      // A lone zero group stays; the longest zero run is shortened, the
      // first one on a tie.
      {"2001:db8:0:1:1:1:1:1", V6, "2001:db8:0:1:1:1:1:1"},
      {"1:0:0:2:0:0:0:3", V6, "1:0:0:2::3"},
      {"2001:db8:0:0:1:0:0:1", V6, "2001:db8::1:0:0:1"},
      {"fe80::", V6, "fe80::"},
      {"1::", V6, "1::"},
      {"1:2:3:4:5:6:7::", V6, "1:2:3:4:5:6:7:0"},
      {"::2:3:4:5:6:7:8", V6, "0:2:3:4:5:6:7:8"},
      {"::1:2:3:4:5:6:7", V6, "0:1:2:3:4:5:6:7"},
      {"1:2:3:4:5:6:7:8", V6, "1:2:3:4:5:6:7:8"},
      {"ABCD:ef01:2345:6789:abcd:EF01:2345:6789", V6, "abcd:ef01:2345:6789:abcd:ef01:2345:6789"},
      // Embedded IPv4: mapped addresses keep the dotted quad, others do not.
      {"::ffff:192.0.2.1", V6, "::ffff:192.0.2.1"},
      {"::FFFF:c000:0201", V6, "::ffff:192.0.2.1"},
      {"::192.0.2.1", V6, "::c000:201"},
      {"1:2:3:4:5:6:1.2.3.4", V6, "1:2:3:4:5:6:102:304"},
      {"64:ff9b::192.0.2.33", V6, "64:ff9b::c000:221"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = IpAddr::parse(c.text);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->family(), c.family);
    EXPECT_EQ(parsed->is_v4(), c.family == V4);
    EXPECT_EQ(parsed->to_string(), c.written);
    // The written form reads back as the same address.
    EXPECT_EQ(IpAddr::parse(parsed->to_string()), parsed);
  }
}

// Leading zeros in IPv4, too many or too few parts, signs, spaces, zone ids, brackets, ports and
// an embedded NUL are all refused, each with the same message.
TEST(IpAddrTest, RefusesMalformedTextWithTheSyntaxMessage) {
  const std::vector<std::string> texts = {
      "",
      "localhost",
      // IPv4
      "01.2.3.4",
      "1.2.3.04",
      "00.0.0.0",
      "1.2.3",
      "1.2.3.4.5",
      "256.1.1.1",
      "1.2.3.1000",
      "1..2.3",
      "1.2.3.",
      "+1.2.3.4",
      "1.2.3.-4",
      "0x1.2.3.4",
      " 1.2.3.4",
      "1.2.3.4 ",
      "1.2.3.4:80",
      // IPv6
      ":",
      ":::",
      "1:::2",
      "1::2::3",
      ":1::",
      "1::2:",
      "12345::",
      "00000::1",
      "g::1",
      "1:2:3:4:5:6:7",
      "1:2:3:4:5:6:7:8:9",
      "1:2:3:4:5:6:7:8::",
      "::1:2:3:4:5:6:7:8",
      "1:2:3:4:5:6:7:1.2.3.4",
      "1.2.3.4::",
      "::1.2.3.4:1",
      "::1.2.3",
      "::1.2.3.4.5",
      "::ffff:01.2.3.4",
      "fe80::1%eth0",
      "[::1]",
      "::1 ",
      std::string("::1\0", 4),
  };
  for (const auto& text : texts) {
    SCOPED_TRACE("'" + text + "'");
    const auto parsed = IpAddr::parse(text);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error(), "invalid IP address syntax");
  }
}

TEST(IpAddrTest, OctetsHoldTheAddressInNetworkOrder) {
  const auto v4 = IpAddr::parse("10.20.30.40");
  ASSERT_TRUE(v4.has_value());
  // An IPv4 address uses the first four of the sixteen octets, and the rest stay zero.
  const std::array<std::uint8_t, 16> v4_octets = {10, 20, 30, 40};
  EXPECT_EQ(v4->octets(), v4_octets);
  EXPECT_EQ(*v4, IpAddr::v4({10, 20, 30, 40}));

  const auto v6 = IpAddr::parse("2001:db8::ff00:42");
  ASSERT_TRUE(v6.has_value());
  const std::array<std::uint8_t, 16> v6_octets = {0x20, 0x01, 0x0d, 0xb8, 0,    0, 0, 0,
                                                  0,    0,    0,    0,    0xff, 0, 0, 0x42};
  EXPECT_EQ(v6->octets(), v6_octets);
  EXPECT_EQ(*v6, IpAddr::v6(v6_octets));
}

TEST(IpAddrTest, SameBytesInDifferentFamiliesAreDifferentAddresses) {
  // 0.0.0.0 and :: share all-zero octets; the family keeps them apart.
  EXPECT_NE(IpAddr::v4({0, 0, 0, 0}), IpAddr::v6({}));
  EXPECT_EQ(IpAddr::v6({}).to_string(), "::");
}

}  // namespace
}  // namespace nimbrel::common
