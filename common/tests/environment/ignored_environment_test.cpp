// The variables the program ignores are gone from its environment once it
// has removed them, for every reader; the others stay.
#include "nimbrel/common/ignored_environment.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nimbrel/test/run_program.hpp"

namespace {

std::string still_found(const std::string& name) {
#ifdef _WIN32
  return "getenv " + name + "\n_wgetenv " + name + "\nsystem " + name + "\n";
#else
  return "getenv " + name + "\n";
#endif
}

TEST(IgnoredEnvironment, EveryReaderLosesTheIgnoredVariablesAndKeepsTheOthers) {
  // Set as the program is started with them: in the environment block its C
  // runtime copies at start-up.
  struct Case {
    const char* what;
    nimbrel::test::EnvironmentChanges variables;
  };
  nimbrel::test::EnvironmentChanges all_ignored;
  for (const std::string_view name : nimbrel::common::kIgnoredVariables) {
    all_ignored[std::string(name)] = "C:\\Users\\someone\\lure";
  }
  const std::vector<Case> cases = {
      {"each ignored variable", all_ignored},
      {"an empty value", {{"OPENSSL_CONF", ""}, {"SSLKEYLOGFILE", ""}}},
#ifdef _WIN32
      // Windows' names are the same in any case.
      {"names in lower case", {{"openssl_conf", "lure.cnf"}, {"sslkeylogfile", "keys.log"}}},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    nimbrel::test::EnvironmentChanges variables = c.variables;
    variables["NIMBREL_TEST_KEPT"] = "kept";
    const nimbrel::test::ProgramOutcome outcome =
        nimbrel::test::run_program(NIMBREL_ENVIRONMENT_PROBE, variables);
    ASSERT_EQ(outcome.exit_code, 0) << outcome.err;
    EXPECT_EQ(outcome.out, still_found("NIMBREL_TEST_KEPT"));
  }
}

}  // namespace
