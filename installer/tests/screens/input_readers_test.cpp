// The client id and port readers: accepted texts and the exact description
// of the first fault.
#include "nimbrel/installer/ui/input_readers.hpp"

#include <gtest/gtest.h>

namespace nimbrel::installer::ui {
namespace {

// This is the shared start of every character error. Each case appends the offending character in
// backticks and its 1-based position, as in `g` at 1, `_` at 9 and `z` at 36.
constexpr std::string_view kCharPrefix =
    "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], "
    "found ";

struct UuidCase {
  std::string text;
  std::string error;  // empty: accepted
};

// The group count is reported before any group length. The six-group case also has a
// four-character first group, yet only the count is named.
TEST(ReadUuid, AcceptsTheHyphenatedFormAndDescribesTheFirstFault) {
  // A text with no hyphen is one group, and 36 hyphens make 37 empty groups. Nine characters
  // before the first hyphen are reported as group 1: expected 8, found 9.
  const std::vector<UuidCase> cases = {
      {"123e4567-e89b-12d3-a456-426614174000", ""},
      {"123E4567-E89B-12D3-A456-426614174ABC", ""},
      {"00000000-0000-0000-0000-000000000000", ""},
      // The first bad character wins over later group faults.
      {"g23e4567-e89b-12d3-a456-426614174000", std::string(kCharPrefix) + "`g` at 1"},
      {"123e4567-e89b-12d3-a456-42661417400z", std::string(kCharPrefix) + "`z` at 36"},
      {"123e4567_e89b-12d3-a456-426614174000", std::string(kCharPrefix) + "`_` at 9"},
      {"{23e4567-e89b-12d3-a456-42661417400}", std::string(kCharPrefix) + "`{` at 1"},
      // A multi-byte character is named whole, at its first byte.
      {"123e4567-e89b-12d3-a456-4266141740\xC3\xA9", std::string(kCharPrefix) + "`\xC3\xA9` at 35"},
      {"123e4567-e89b-12d3-a456-42661417400 ", std::string(kCharPrefix) + "` ` at 36"},
      {"123e4567e89b12d3a456426614174000abcd", "invalid group count: expected 5, found 1"},
      {"123e4567-e89b-12d3a456-426614174000a", "invalid group count: expected 5, found 4"},
      {"123e-4567-e89b-12d3-a456-42661417400", "invalid group count: expected 5, found 6"},
      {"------------------------------------", "invalid group count: expected 5, found 37"},
      {"123e4567a-e89b-12d3-a456-42661417400",
       "invalid group length in group 1: expected 8, found 9"},
      {"123e4567-e89-b12d3-a456-426614174000",
       "invalid group length in group 2: expected 4, found 3"},
      {"123e4567-e89b-12d3-a4564-26614174000",
       "invalid group length in group 4: expected 4, found 5"},
  };
  for (const UuidCase& c : cases) {
    SCOPED_TRACE(c.text);
    // size counts bytes. The case ending in a two-byte character has 34 characters before it,
    // still measures 36, and names that character at 35.
    ASSERT_EQ(c.text.size(), 36u) << "every case is as long as a client id";
    const auto result = read_uuid(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(result.has_value()) << result.error();
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), c.error);
    }
  }
}

struct PortCase {
  std::string text;
  std::optional<std::uint16_t> number;  // what read_u16 gives
  std::string number_error;
  std::optional<std::uint16_t> port;  // what read_port gives
  std::string port_error;
};

// read_u16 and read_port get the same text. Because the number rules come first, a text that is
// not a valid u16 gives the same error from both, and only a parsed number meets the range check.
TEST(ReadPort, NumberRulesThenTheAcceptedRange) {
  const std::string empty = "cannot parse integer from empty string";
  const std::string digit = "invalid digit found in string";
  const std::string large = "number too large to fit in target type";
  // Among the cases, 443 and the values from 1025 up to 65535 are accepted. 0, 80, 442, 444 and
  // 1024 are refused with this text.
  const std::string range(kPortRangeError);
  // +8080 and 0008080 show that one leading plus and leading zeros are accepted. Whitespace on
  // either side, a minus sign or a second plus is an invalid digit.
  const std::vector<PortCase> cases = {
      {"443", 443, "", 443, ""},
      {"1025", 1025, "", 1025, ""},
      {"65535", 65535, "", 65535, ""},
      {"+8080", 8080, "", 8080, ""},
      {"0008080", 8080, "", 8080, ""},
      {"1024", 1024, "", std::nullopt, range},
      {"80", 80, "", std::nullopt, range},
      {"0", 0, "", std::nullopt, range},
      {"442", 442, "", std::nullopt, range},
      {"444", 444, "", std::nullopt, range},
      {"65536", std::nullopt, large, std::nullopt, large},
      {"99999999999999999999999", std::nullopt, large, std::nullopt, large},
      {"", std::nullopt, empty, std::nullopt, empty},
      {"+", std::nullopt, digit, std::nullopt, digit},
      {"-", std::nullopt, digit, std::nullopt, digit},
      {"-1", std::nullopt, digit, std::nullopt, digit},
      {"++80", std::nullopt, digit, std::nullopt, digit},
      {"80a", std::nullopt, digit, std::nullopt, digit},
      {" 8080", std::nullopt, digit, std::nullopt, digit},
      {"8080 ", std::nullopt, digit, std::nullopt, digit},
      {"\xD9\xA1\xD9\xA2", std::nullopt, digit, std::nullopt, digit},  // Arabic-Indic digits
      // A text with a non-digit is not a number, however long its digits.
      {"99999x", std::nullopt, digit, std::nullopt, digit},
  };
  for (const PortCase& c : cases) {
    SCOPED_TRACE("text: '" + c.text + "'");
    const auto number = read_u16(c.text);
    if (c.number) {
      ASSERT_TRUE(number.has_value()) << number.error();
      EXPECT_EQ(*number, *c.number);
    } else {
      ASSERT_FALSE(number.has_value());
      EXPECT_EQ(number.error(), c.number_error);
    }
    const auto port = read_port(c.text);
    if (c.port) {
      ASSERT_TRUE(port.has_value()) << port.error();
      EXPECT_EQ(*port, *c.port);
    } else {
      ASSERT_FALSE(port.has_value());
      EXPECT_EQ(port.error(), c.port_error);
    }
  }
}

}  // namespace
}  // namespace nimbrel::installer::ui
