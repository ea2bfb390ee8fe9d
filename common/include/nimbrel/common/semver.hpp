// Version numbers of releases and their precedence (semantic versioning 2.0).
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace nimbrel::common {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  // Dot-separated identifiers after "-"; empty for a normal release.
  std::vector<std::string> pre_release;
  // Kept for display only: build metadata never takes part in precedence.
  std::string build;

  // Reads "MAJOR.MINOR.PATCH[-PRE][+BUILD]" strictly: no leading zeros, no
  // "v", no blanks, numbers that fit 64 bits. The error text says what is wrong.
  static std::expected<SemVer, std::string> parse(std::string_view text);

  std::string to_string() const;

  // Precedence: numeric fields first, then a pre-release is lower than the
  // release; build metadata is ignored (so == may hold for different texts).
  friend std::strong_ordering operator<=>(const SemVer& a, const SemVer& b);
  friend bool operator==(const SemVer& a, const SemVer& b) {
    return (a <=> b) == std::strong_ordering::equal;
  }
};

// Whether `candidate` can replace `current` without a breaking change: with
// major 0 on both sides the same minor and a higher patch; otherwise the same
// major and a higher minor, or the same minor and a higher patch. A
// pre-release is never compatible.
bool is_compatible_upgrade(const SemVer& current, const SemVer& candidate);

}  // namespace nimbrel::common
