/*
 * Tests parse_filter, which turns the log-filter variable's value into a Filter that decides per
 * level and target whether a line is written. The first test walks a table of value, level, target
 * and expected decision. The second checks that bad directives fail with text naming the one
 * directive at fault. The third checks most_verbose, the most detailed level any directive
 * enables.
 */
#include "nimbrel/common/logging/filter.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace nimbrel::common::logging {
namespace {

using log::Level;

struct FilterCase {
  std::optional<std::string> env;
  Level level;
  std::string target;
  bool written;
};

// Builds the failure message for a case, with the level shown as its enum's integer value.
std::string describe(const FilterCase& c) {
  return "env=" + (c.env ? "\"" + *c.env + "\"" : std::string("<unset>")) +
         " level=" + std::to_string(static_cast<int>(c.level)) + " target=" + c.target;
}

TEST(LogFilter, DecidesPerTargetAndLevel) {
  // Matching is by plain prefix, not by path segment: nimbrel=error covers nimbrel_common. The
  // added DEBUG directives for common and the others stay in force whatever the user sets, so even
  // common=error leaves DEBUG on for "common". A value holding only blanks and commas, such as " ,
  // ", counts as no directive and keeps the default INFO.
  const std::vector<FilterCase> cases = {
      // Unset or empty: INFO and above of every target, DEBUG of ours dropped.
      {std::nullopt, Level::Info, "nimbrel_installer", true},
      {std::nullopt, Level::Warn, "nimbrel_installer::api_request", true},
      {std::nullopt, Level::Error, "nimbrel_windows", true},
      {std::nullopt, Level::Info, "qt.qpa.xcb", true},
      {std::nullopt, Level::Debug, "nimbrel_common", false},
      {std::nullopt, Level::Trace, "nimbrel_installer", false},
      {"", Level::Info, "nimbrel_common", true},
      {"", Level::Debug, "nimbrel_common", false},
      {" , ", Level::Info, "nimbrel_common", true},
      // The added directives enable DEBUG for targets starting with their word.
      {std::nullopt, Level::Debug, "common", true},
      {std::nullopt, Level::Debug, "windows-service::control", true},
      {std::nullopt, Level::Debug, "installer_helper", true},
      {std::nullopt, Level::Trace, "windows-sys", false},
      // One directive for one target replaces the default INFO.
      {"nimbrel_common=debug", Level::Debug, "nimbrel_common", true},
      {"nimbrel_common=debug", Level::Trace, "nimbrel_common", false},
      {"nimbrel_common=debug", Level::Info, "nimbrel_installer", false},
      {"nimbrel_common=debug", Level::Error, "nimbrel_windows", false},
      {"nimbrel_common=debug", Level::Debug, "common", true},
      // The longest matching target decides, whatever the order.
      {"nimbrel_installer=debug,nimbrel=error", Level::Debug, "nimbrel_installer::api_request",
       true},
      {"nimbrel_installer=debug,nimbrel=error", Level::Info, "nimbrel_common", false},
      {"nimbrel_installer=debug,nimbrel=error", Level::Error, "nimbrel_common", true},
      {"info,nimbrel_installer::api_request=off", Level::Error, "nimbrel_installer::api_request",
       false},
      {"info,nimbrel_installer::api_request=off", Level::Info, "nimbrel_installer", true},
      // Among directives of the same target the later one decides.
      {"nimbrel_common=error,nimbrel_common=trace", Level::Trace, "nimbrel_common", true},
      {"common=error", Level::Debug, "common", true},
      // Bare levels, any case, blanks around the pieces.
      {"warn", Level::Info, "nimbrel_common", false},
      {"warn", Level::Warn, "nimbrel_common", true},
      {"WARN", Level::Warn, "nimbrel_common", true},
      {" nimbrel_windows = Debug ,", Level::Debug, "nimbrel_windows", true},
      {"off", Level::Error, "nimbrel_installer", false},
  };
  for (const auto& c : cases) {
    auto filter = parse_filter(c.env);
    ASSERT_TRUE(filter.has_value()) << describe(c) << ": " << filter.error();
    EXPECT_EQ(filter->enabled(c.level, c.target), c.written) << describe(c);
  }
}

TEST(LogFilter, RejectsDirectivesThatDoNotParse) {
  // Each fails another way: an unknown level, an empty target or level, a blank inside a target,
  // two '=' signs, and a bare word that is not a level.
  const std::vector<std::string> bad = {"verbose",         "nimbrel_common=loud",
                                        "=debug",          "nimbrel common=info",
                                        "nimbrel_common=", "info,nimbrel_common=debug=trace",
                                        "nimbrel_common"};
  for (const auto& value : bad) {
    auto filter = parse_filter(value);
    ASSERT_FALSE(filter.has_value()) << value;
    EXPECT_NE(filter.error().find("invalid log filter directive"), std::string::npos)
        << filter.error();
  }
  // The text names the offending directive, not the whole value.
  EXPECT_EQ(parse_filter("info,nimbrel_common=loud").error(),
            "invalid log filter directive \"nimbrel_common=loud\": unknown level \"loud\" "
            "(expected trace, debug, info, warn, error or off)");
}

TEST(LogFilter, ReportsItsMostVerboseLevel) {
  struct Case {
    std::optional<std::string> env;
    std::optional<Level> most_verbose;
  };
  // With nothing set, or only error, the added DEBUG directives still make DEBUG the most verbose;
  // a TRACE directive raises it to TRACE.
  const std::vector<Case> cases = {
      {std::nullopt, Level::Debug},  // the added directives
      {"error", Level::Debug},
      {"nimbrel_installer=trace", Level::Trace},
  };
  for (const auto& c : cases) {
    auto filter = parse_filter(c.env);
    ASSERT_TRUE(filter.has_value());
    EXPECT_EQ(filter->most_verbose(), c.most_verbose) << c.env.value_or("<unset>");
  }
  // Built directly, a Filter whose one directive has an empty target and no level reports no most
  // verbose level.
  EXPECT_EQ(Filter({{"", std::nullopt}}).most_verbose(), std::nullopt);
}

}  // namespace
}  // namespace nimbrel::common::logging
