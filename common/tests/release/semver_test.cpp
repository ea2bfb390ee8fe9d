/*
 * Checks that SemVer parses, orders and prints versions, and which upgrades is_compatible_upgrade
 * allows. The helper v turns a parse failure into a test failure but still returns a value, so one
 * bad entry does not stop the remaining checks.
 */
#include "nimbrel/common/semver.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nimbrel::common {
namespace {

// error() is read only when parsing failed. The default SemVer lets the comparisons go on after
// the failure has been reported.
SemVer v(const std::string& text) {
  auto parsed = SemVer::parse(text);
  EXPECT_TRUE(parsed.has_value()) << text << ": " << (parsed ? "" : parsed.error());
  return parsed.value_or(SemVer{});
}

TEST(SemVer, PrecedenceIsNumericAndRanksPreReleasesLower) {
  // Each version is lower than the next one.
  const std::vector<std::string> ascending = {
      "0.9.9",
      "1.0.0-alpha",
      "1.0.0-alpha.1",
      "1.0.0-alpha.beta",
      "1.0.0-beta",
      "1.0.0-beta.2",
      "1.0.0-beta.11",
      "1.0.0-rc.1",
      "1.0.0",
      "1.2.3",
      "1.2.4",
      "1.9.0",
      "1.10.0",
      "2.0.0",
      "18446744073709551615.0.0",
  };
  // Only neighbours are compared, so the list must be strictly ascending. Putting beta.2 below
  // beta.11 and 1.9.0 below 1.10.0 requires numeric, not textual, comparison.
  for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
    EXPECT_LT(v(ascending[i]), v(ascending[i + 1])) << ascending[i] << " < " << ascending[i + 1];
    EXPECT_GT(v(ascending[i + 1]), v(ascending[i]));
  }
  // Build metadata plays no part in precedence.
  EXPECT_EQ(v("1.2.3+build.5"), v("1.2.3"));
}

TEST(SemVer, MalformedVersionsDoNotParse) {
  // Each entry must be refused: leading zeros, too few or too many parts, empty identifiers,
  // spaces around the text, and a major one past the top value of the ascending list.
  for (const char* text :
       {"", "1.2", "1.2.3.4", "v1.2.3", "01.2.3", "1.02.3", "1.2.3-", "1.2.3-01", "1.2.3-a..b",
        "1.2.3+", " 1.2.3", "1.2.3 ", "-1.2.3", "1.2.x", "18446744073709551616.0.0"}) {
    EXPECT_FALSE(SemVer::parse(text).has_value()) << text;
  }
  EXPECT_EQ(v("1.2.3-rc.1+b.7").to_string(), "1.2.3-rc.1+b.7");
}

TEST(SemVer, CompatibleUpgrades) {
  struct Case {
    std::string current;
    std::string candidate;
    bool compatible;
  };
  // By this table an upgrade needs the same major and a strictly higher release. Below 1.0 the
  // minor must match too, and pre-releases are refused.
  const std::vector<Case> cases = {
      {"1.2.3", "1.2.4", true},       {"1.2.3", "1.3.0", true},  {"1.2.3", "2.0.0", false},
      {"1.2.3", "1.3.0-rc.1", false}, {"0.2.3", "0.2.4", true},  {"0.2.3", "0.3.0", false},
      {"0.2.3", "1.0.0", false},      {"1.2.3", "1.2.3", false}, {"1.2.3", "1.1.9", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_compatible_upgrade(v(c.current), v(c.candidate)), c.compatible)
        << c.current << " -> " << c.candidate;
  }
}

}  // namespace
}  // namespace nimbrel::common
