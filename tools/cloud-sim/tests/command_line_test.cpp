// The program's command line.
#include "command_line.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace nimbrel::cloud_sim {
namespace {

using ::testing::HasSubstr;

// Wraps parse_command_line so each case can pass a braced list. The arguments carry no program
// name, and the first one is already an option.
std::expected<std::variant<Options, ShowHelp>, std::string> parse(
    std::vector<std::string> arguments) {
  return parse_command_line(arguments);
}

// Uses every option once, with edge values: port 0, interval 0 and a port list that mixes fixed
// and free ports are all accepted.
TEST(CommandLine, ReadsEveryOption) {
  auto parsed = parse({"--state",
                       "/tmp/s",
                       "--portal-port",
                       "8443",
                       "--store-port",
                       "0",
                       "--site-ports",
                       "9001,0",
                       "--config",
                       "c.json",
                       "--release-key",
                       "k.pem",
                       "--interval",
                       "0",
                       "--code-lifetime",
                       "5",
                       "--service-exe",
                       "svc",
                       "--service-version",
                       "1.4.0",
                       "--installer-exe",
                       "inst",
                       "--installer-version",
                       "1.2.4",
                       "--fault-portal-error",
                       "--fault-store-empty",
                       "--fault-registration-no-data",
                       "2"});
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  const auto& options = std::get<Options>(*parsed);
  EXPECT_EQ(options.state_dir, "/tmp/s");
  EXPECT_EQ(options.portal_port, 8443);
  EXPECT_EQ(options.store_port, 0);
  EXPECT_EQ(options.site_ports, (std::vector<std::uint16_t>{9001, 0}));
  EXPECT_EQ(options.config_file, std::filesystem::path("c.json"));
  EXPECT_EQ(options.release_key_file, std::filesystem::path("k.pem"));
  EXPECT_EQ(options.interval_seconds, 0u);
  EXPECT_EQ(options.code_lifetime, std::chrono::seconds(5));
  EXPECT_EQ(options.service_exe, "svc");
  EXPECT_EQ(options.service_version, "1.4.0");
  EXPECT_EQ(options.installer_exe, "inst");
  EXPECT_EQ(options.installer_version, "1.2.4");
  // Faults compares by value: both boolean faults set and the registration fault on site 2 only.
  EXPECT_EQ(options.faults, (Faults{true, true, {2}}));
}

// Only --state is required. Without --site-ports there are three sites, each on port 0 for a free
// port. Without --interval the interval stays empty rather than 0.
TEST(CommandLine, DefaultsToThreeSitesOnFreePortsWithoutFaults) {
  auto parsed = parse({"--state", "s"});
  ASSERT_TRUE(parsed.has_value());
  const auto& options = std::get<Options>(*parsed);
  EXPECT_EQ(options.site_ports, (std::vector<std::uint16_t>{0, 0, 0}));
  EXPECT_EQ(options.portal_port, 0);
  EXPECT_EQ(options.faults, Faults{});
  EXPECT_FALSE(options.interval_seconds.has_value());
}

// "all" expands to every site number from 1 up to the site count, so it follows --site-ports: two
// ports give {1, 2}. A list like "3,1" compares as the set {1, 3}.
TEST(CommandLine, RegistrationFaultNamesSitesByNumberOrAll) {
  struct Case {
    std::vector<std::string> arguments;
    std::set<std::size_t> sites;
  };
  const std::vector<Case> cases = {
      {{"--state", "s", "--fault-registration-no-data", "all"}, {1, 2, 3}},
      {{"--site-ports", "0,0", "--fault-registration-no-data", "all", "--state", "s"}, {1, 2}},
      {{"--state", "s", "--fault-registration-no-data", "3,1"}, {1, 3}},
  };
  for (const auto& c : cases) {
    auto parsed = parse(c.arguments);
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ(std::get<Options>(*parsed).faults.registration_no_data, c.sites);
  }
}

// Each case checks only part of the message. Values above 65535 and negative ones count as not
// numbers, an empty item between commas is reported as "", code lifetime and site numbers start at
// 1, and site 4 is refused when the default gives three sites.
TEST(CommandLine, RefusesWrongArguments) {
  struct Case {
    std::vector<std::string> arguments;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{}, "--state DIR is required"},
      {{"--state"}, "--state needs a value"},
      {{"--state", "s", "--portal-port", "65536"}, "--portal-port: \"65536\" is not a number"},
      {{"--state", "s", "--portal-port", "-1"}, "is not a number"},
      {{"--state", "s", "--site-ports", "1,,2"}, "--site-ports: \"\" is not a number"},
      {{"--state", "s", "--code-lifetime", "0"}, "--code-lifetime: \"0\" is not a number from 1"},
      {{"--state", "s", "--fault-registration-no-data", "4"}, "there is no site 4"},
      {{"--state", "s", "--fault-registration-no-data", "0"}, "is not a number from 1"},
      {{"--state", "s", "--verbose"}, "unknown argument \"--verbose\""},
  };
  for (const auto& c : cases) {
    auto parsed = parse(c.arguments);
    ASSERT_FALSE(parsed.has_value()) << c.expected;
    EXPECT_THAT(parsed.error(), HasSubstr(c.expected));
  }
}

// --help alone parses as ShowHelp, although --state is required otherwise.
TEST(CommandLine, HelpWinsOverMissingState) {
  auto parsed = parse({"--help"});
  ASSERT_TRUE(parsed.has_value());
  EXPECT_TRUE(std::holds_alternative<ShowHelp>(*parsed));
}

}  // namespace
}  // namespace nimbrel::cloud_sim
