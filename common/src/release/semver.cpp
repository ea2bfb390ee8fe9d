/*
 * Parses, prints and orders version strings of the form major.minor.patch, with optional
 * pre-release identifiers after a dash and build metadata after a plus. SemVer::parse removes the
 * build part first, then the pre-release part, then requires exactly three numeric fields. The
 * helpers reject empty segments, foreign characters and leading zeros. operator<=> orders by the
 * three numbers and then by pre-release identifiers, and build metadata plays no part.
 * is_compatible_upgrade decides whether a candidate release may replace the current one.
 */
#include "nimbrel/common/semver.hpp"

#include <algorithm>
#include <charconv>

namespace nimbrel::common {
namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

bool is_identifier_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool all_digits(std::string_view text) {
  return std::ranges::all_of(text, is_digit);
}

// Rejects empty text, non-digits and leading zeros such as "01", though "0" alone passes. Since
// only digits reach from_chars, it can fail only on values above the u64 maximum.
std::expected<std::uint64_t, std::string> parse_number(std::string_view text,
                                                       std::string_view what) {
  if (text.empty()) return std::unexpected("empty " + std::string(what) + " version number");
  if (!all_digits(text)) {
    return std::unexpected("unexpected character in " + std::string(what) + " version number");
  }
  if (text.size() > 1 && text.front() == '0') {
    return std::unexpected("invalid leading zero in " + std::string(what) + " version number");
  }
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) {
    return std::unexpected("value of " + std::string(what) + " version number exceeds u64");
  }
  return value;
}

// Keeps empty pieces, so callers see every separator: "1..2" gives "1", "" and "2", and "" gives
// one empty piece.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

// With numeric_rules, used for pre-release, "0" and "0a" pass but "01" fails. Build metadata
// accepts "001".
std::expected<std::vector<std::string>, std::string> parse_identifiers(std::string_view text,
                                                                       bool numeric_rules) {
  std::vector<std::string> identifiers;
  for (std::string_view identifier : split(text, '.')) {
    if (identifier.empty()) return std::unexpected("empty identifier segment");
    if (!std::ranges::all_of(identifier, is_identifier_char)) {
      return std::unexpected("unexpected character in identifier");
    }
    if (numeric_rules && identifier.size() > 1 && all_digits(identifier) &&
        identifier.front() == '0') {
      return std::unexpected("invalid leading zero in pre-release identifier");
    }
    identifiers.emplace_back(identifier);
  }
  return identifiers;
}

// Numeric identifiers are lower than alphanumeric ones and compare by value;
// alphanumeric ones compare in ASCII order.
std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
  bool a_numeric = all_digits(a);
  bool b_numeric = all_digits(b);
  if (a_numeric && b_numeric) {
    // Comparing by length first also orders numeric identifiers too long for u64 without parsing
    // them: "9" is less than "10".
    if (a.size() != b.size()) return a.size() <=> b.size();  // no leading zeros
    return a.compare(b) <=> 0;
  }
  if (a_numeric) return std::strong_ordering::less;
  if (b_numeric) return std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

}  // namespace

// The plus is split off first because build metadata may hold dashes. For "1.2.3-rc.1+build-7",
// build becomes "build-7", pre-release becomes ["rc", "1"], and "1.2.3" is left for the numbers.
std::expected<SemVer, std::string> SemVer::parse(std::string_view text) {
  if (text.empty()) return std::unexpected(std::string("empty string, expected a semver version"));
  SemVer version;
  std::string_view rest = text;
  if (std::size_t plus = rest.find('+'); plus != std::string_view::npos) {
    auto build = parse_identifiers(rest.substr(plus + 1), false);
    if (!build) return std::unexpected(build.error() + " in build metadata");
    version.build = std::string(rest.substr(plus + 1));
    rest = rest.substr(0, plus);
  }
  if (std::size_t dash = rest.find('-'); dash != std::string_view::npos) {
    auto pre = parse_identifiers(rest.substr(dash + 1), true);
    if (!pre) return std::unexpected(pre.error() + " in pre-release");
    version.pre_release = std::move(*pre);
    rest = rest.substr(0, dash);
  }
  auto numbers = split(rest, '.');
  if (numbers.size() != 3) {
    return std::unexpected(std::string("expected three dot-separated version numbers"));
  }
  static constexpr std::string_view kNames[] = {"major", "minor", "patch"};
  std::uint64_t* fields[] = {&version.major, &version.minor, &version.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    auto number = parse_number(numbers[i], kNames[i]);
    if (!number) return std::unexpected(number.error());
    *fields[i] = *number;
  }
  return version;
}

// For example, 1.2.3 with pre-release ["rc", "1"] and build "b7" gives "1.2.3-rc.1+b7".
std::string SemVer::to_string() const {
  std::string text =
      std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  for (std::size_t i = 0; i < pre_release.size(); ++i) {
    text += (i == 0 ? "-" : ".") + pre_release[i];
  }
  if (!build.empty()) text += "+" + build;
  return text;
}

// Build metadata is never compared, so 1.0.0+a and 1.0.0+b are equal.
std::strong_ordering operator<=>(const SemVer& a, const SemVer& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  if (a.pre_release.empty() || b.pre_release.empty()) {
    // A release outranks any of its pre-releases.
    return b.pre_release.size() == 0 && a.pre_release.size() == 0 ? std::strong_ordering::equal
           : a.pre_release.empty()                                ? std::strong_ordering::greater
                                                                  : std::strong_ordering::less;
  }
  // When the shared identifiers are all equal, the longer list wins: "rc" is below "rc.1".
  std::size_t common = std::min(a.pre_release.size(), b.pre_release.size());
  for (std::size_t i = 0; i < common; ++i) {
    if (auto c = compare_identifier(a.pre_release[i], b.pre_release[i]); c != 0) return c;
  }
  return a.pre_release.size() <=> b.pre_release.size();
}

bool is_compatible_upgrade(const SemVer& current, const SemVer& candidate) {
  if (!candidate.pre_release.empty()) return false;
  if (current.major == 0 && candidate.major == 0) {
    return candidate.minor == current.minor && candidate.patch > current.patch;
  }
  if (candidate.major != current.major) return false;
  return candidate.minor > current.minor ||
         (candidate.minor == current.minor && candidate.patch > current.patch);
}

}  // namespace nimbrel::common
