/*
 * Checks text typed into the wizard's fields: the shape of a UUID, an unsigned 16-bit number, and
 * a listen port. Each reader returns success, or the parsed number, or a message that says what
 * was wrong and, for a bad character, which character it was and its 1-based byte position.
 */
#include "nimbrel/installer/ui/input_readers.hpp"

#include <array>
#include <limits>
#include <vector>

namespace nimbrel::installer::ui {
namespace {

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The whole UTF-8 sequence starting at `at`, so a non-ASCII character is
// named as the person typed it rather than as a stray byte.
std::string_view character_at(std::string_view text, std::size_t at) {
  // The lead byte gives the sequence length: 0xF0 and above is 4 bytes, 0xE0 and above is 3, 0xC0
  // and above is 2, and anything else is 1. substr clamps, so a sequence cut short by the end of
  // the text yields only the bytes that remain.
  const auto lead = static_cast<unsigned char>(text[at]);
  std::size_t length = 1;
  if (lead >= 0xF0) {
    length = 4;
  } else if (lead >= 0xE0) {
    length = 3;
  } else if (lead >= 0xC0) {
    length = 2;
  }
  return text.substr(at, length);
}

}  // namespace

std::expected<void, std::string> read_uuid(std::string_view text) {
  constexpr std::array<std::size_t, 5> kGroupLengths = {8, 4, 4, 4, 12};

  // The count starts at one group, and each dash opens another. Empty text therefore ends as one
  // group of length 0 and fails the count check with "found 1", and "--" gives three empty groups.
  std::vector<std::size_t> group_lengths{0};
  for (std::size_t at = 0; at < text.size(); ++at) {
    const char c = text[at];
    if (c == '-') {
      group_lengths.push_back(0);
    } else if (is_hex_digit(c)) {
      ++group_lengths.back();
    } else {
      return std::unexpected(
          "invalid character: expected an optional prefix of `urn:uuid:` followed by "
          "[0-9a-fA-F-], found `" +
          std::string(character_at(text, at)) + "` at " + std::to_string(at + 1));
    }
  }
  if (group_lengths.size() != kGroupLengths.size()) {
    return std::unexpected("invalid group count: expected 5, found " +
                           std::to_string(group_lengths.size()));
  }
  // Only the 8-4-4-4-12 digit pattern passes, 36 characters in all, in either letter case.
  for (std::size_t group = 0; group < kGroupLengths.size(); ++group) {
    if (group_lengths[group] != kGroupLengths[group]) {
      return std::unexpected("invalid group length in group " + std::to_string(group + 1) +
                             ": expected " + std::to_string(kGroupLengths[group]) + ", found " +
                             std::to_string(group_lengths[group]));
    }
  }
  return {};
}

std::expected<std::uint16_t, std::string> read_u16(std::string_view text) {
  if (text.empty()) return std::unexpected(std::string("cannot parse integer from empty string"));
  std::string_view digits = text;
  // A single leading plus sign is allowed, so "+" alone and "-1" both fail as invalid digits.
  // Leading zeros are fine: "00080" reads as 80.
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::unexpected(std::string("invalid digit found in string"));
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::unexpected(std::string("invalid digit found in string"));
  }
  std::uint32_t value = 0;
  for (const char c : digits) {
    // Checking after each digit keeps the value within 32 bits, since it is at most 65535 × 10 + 9
    // before the check.
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > std::numeric_limits<std::uint16_t>::max()) {
      return std::unexpected(std::string("number too large to fit in target type"));
    }
  }
  return static_cast<std::uint16_t>(value);
}

std::expected<std::uint16_t, std::string> read_port(std::string_view text) {
  auto number = read_u16(text);
  if (!number) return number;
  // Accepts 443 and 1025 through 65535, so 80 is rejected and 8080 accepted. An error from
  // read_u16 passes through unchanged.
  if (*number == 443 || *number > 1024) return number;
  return std::unexpected(std::string(kPortRangeError));
}

}  // namespace nimbrel::installer::ui
