#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "nimbrel/common/build_config.hpp"
#include "nimbrel/test/files.hpp"
#include "nimbrel/test/temp_dir.hpp"

extern char** environ;

namespace nimbrel::common {
namespace {

struct ChildResult {
  int exit_code = -1;  // -1 when it did not exit normally
  std::string standard_error;
  std::string log;  // every log file of the folder, concatenated
  std::size_t log_files = 0;
};

// Runs the fatal child with NO_COLOR=1 and the backtrace variable as given.
ChildResult run_child(const std::string& mode, std::optional<std::string> backtrace) {
  test::TempDir dir;
  const std::string backtrace_name(build::backtrace_env);
  std::vector<std::string> environment = {"NO_COLOR=1"};
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text = *entry;
    if (text.starts_with("NO_COLOR=") || text.starts_with(backtrace_name + "=") ||
        text.starts_with(std::string(build::log_filter_env) + "=")) {
      continue;
    }
    environment.emplace_back(text);
  }
  if (backtrace) environment.push_back(backtrace_name + "=" + *backtrace);
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);

  const std::string program = NIMBREL_FATAL_CHILD;
  const std::string log_dir = dir.path().string();
  std::vector<char*> argv = {const_cast<char*>(program.c_str()), const_cast<char*>(mode.c_str()),
                             const_cast<char*>(log_dir.c_str()), nullptr};
  const std::string stderr_path =
      (dir.path().parent_path() / (dir.path().filename().string() + ".stderr")).string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderr_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  const int spawned =
      posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  EXPECT_EQ(spawned, 0) << program;
  ChildResult result;
  if (spawned != 0) return result;
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  result.standard_error = test::read_file(stderr_path);
  std::filesystem::remove(stderr_path);
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    result.log += test::read_file(entry.path());
    ++result.log_files;
  }
  return result;
}

const std::string time_pattern = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)";
const std::string note =
    "panic.note=\"run with `NIMBREL_BACKTRACE=1` environment variable to display a backtrace\"";

std::string regex_escaped(const std::string& text) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(text, special, R"(\$&)");
}

std::size_t count_of(const std::string& text, const std::string& piece) {
  std::size_t count = 0;
  for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++count;
  return count;
}

TEST(FatalErrorHandler, LogsOnePanicEventAndExitsWith101) {
  struct Case {
    std::string mode;
    std::string payload;
    bool has_location;
  };
  const std::vector<Case> cases = {
      {"panic", "boom", true},
      {"panic-on-thread", "boom on a worker", true},
      {"throw", "uncaught exception: nobody caught this", false},
      {"throw-on-thread", "uncaught exception: thrown on a worker", false},
      {"segfault", "fatal signal SIGSEGV (invalid memory access)", false},
      {"abort", "fatal signal SIGABRT (aborted)", false},
      {"divide", "fatal signal SIGFPE (arithmetic error)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    const ChildResult child = run_child(c.mode, std::nullopt);
    EXPECT_EQ(child.exit_code, 101);
    EXPECT_EQ(child.standard_error, "");  // nothing on the console
    EXPECT_EQ(child.log_files, 1u);

    const std::string location =
        c.has_location ? R"( panic\.location="[^"]*fatal_child\.cpp:\d+:\d+")" : "";
    const std::regex panic_line(
        "(^|\n)" + time_pattern + " ERROR nimbrel_installer: A panic occurred panic\\.payload=\"" +
        regex_escaped(c.payload) + "\"" + location + " panic\\.note=\"run with `" +
        "NIMBREL_BACKTRACE=1` environment variable to display a "
        "backtrace\"\n");
    EXPECT_TRUE(std::regex_search(child.log, panic_line))
        << child.log.substr(child.log.size() > 600 ? child.log.size() - 600 : 0);
    EXPECT_EQ(count_of(child.log, "A panic occurred"), 1u);
    // Everything queued before the fatal error was written first.
    EXPECT_EQ(count_of(child.log, " INFO nimbrel_installer: queued index="), 2000u);
    EXPECT_NE(child.log.find("queued index=1999\n"), std::string::npos);
  }
}

TEST(FatalErrorHandler, WritesTheCallStackOnlyWhenAskedTo) {
  struct Case {
    std::optional<std::string> backtrace;
    bool has_trace;
  };
  const std::vector<Case> cases = {
      {std::nullopt, false}, {"0", false}, {"1", true}, {"full", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.backtrace.value_or("<unset>"));
    const ChildResult child = run_child("panic", c.backtrace);
    EXPECT_EQ(child.exit_code, 101);
    const auto event = child.log.find("A panic occurred");
    ASSERT_NE(event, std::string::npos);
    const std::string rest = child.log.substr(event);
    if (c.has_trace) {
      EXPECT_EQ(rest.find("panic.note="), std::string::npos);
      // Written as is: frame lines follow, unquoted, and name our own code.
      EXPECT_TRUE(std::regex_search(rest, std::regex("panic\\.backtrace=\n  0: .+\n  1: ")))
          << rest;
      EXPECT_NE(rest.find("main"), std::string::npos) << rest;
      // Frames in our own code carry their function names, which the
      // program's dynamic symbol table must provide.
      EXPECT_NE(rest.find("(nimbrel::common::panic("), std::string::npos) << rest;
      EXPECT_NE(rest.find("(main+"), std::string::npos) << rest;
    } else {
      EXPECT_EQ(rest.find("panic.backtrace"), std::string::npos);
      EXPECT_NE(rest.find(note + "\n"), std::string::npos) << rest;
    }
  }
}

TEST(FatalErrorHandler, BeforeItIsInstalledTheMessageGoesToStandardError) {
  const ChildResult early = run_child("before-logging", std::nullopt);
  EXPECT_EQ(early.exit_code, 101);
  EXPECT_EQ(early.standard_error, "Fatal error: log dir to be created: Permission denied\n");
  EXPECT_EQ(early.log_files, 0u);

  const ChildResult panicked = run_child("panic-before-handler", std::nullopt);
  EXPECT_EQ(panicked.exit_code, 101);
  EXPECT_TRUE(
      std::regex_match(panicked.standard_error,
                       std::regex(R"(Fatal error: early failure at .*fatal_child\.cpp:\d+:\d+\n)")))
      << panicked.standard_error;
  EXPECT_EQ(panicked.log.find("A panic occurred"), std::string::npos);
}

}  // namespace
}  // namespace nimbrel::common
