// Opening the browser: the address reaches the opener as one argument with
// no shell in between, and a program that cannot start gives the system text.
#include "nimbrel/installer/ui/browser.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>

#include "nimbrel/test/files.hpp"
#include "nimbrel/test/temp_dir.hpp"

namespace nimbrel::installer::ui {
namespace {

// An opener that writes how many arguments it got and the first one.
std::filesystem::path recording_opener(const test::TempDir& dir) {
  // The opener writes the argument count, a newline, then the first argument into received, so the
  // test reads exactly what arrived.
  const std::filesystem::path script = dir / "opener";
  std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n%s' \"$#\" \"$1\" > '"
                        << (dir / "received").string() << "'\n";
  // owner_all replaces the file's permissions and makes it executable by the test user.
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  return script;
}

TEST(SpawnBrowser, TheAddressIsOneArgumentAndNeverReachesAShell) {
  test::TempDir dir;
  const std::filesystem::path opener = recording_opener(dir);
  const std::string marker = (dir / "shell-ran").string();
  // The second address carries command substitution, backticks, a semicolon, a pipe and both kinds
  // of quote. Any of these would run touch on the marker if a shell parsed the text.
  const std::vector<std::string> addresses = {
      "https://a.example.com/activate?user_code=WDJB-MJHT",
      "https://a.example.com/a b?x=$(touch " + marker + ")&y=`touch " + marker + "`;touch " +
          marker + "|'\"",
  };
  for (const std::string& address : addresses) {
    SCOPED_TRACE(address);
    auto child = spawn_browser(address, opener.c_str());
    ASSERT_TRUE(child.has_value()) << child.error();
    int status = 0;
    // Waiting for the child makes sure the opener has finished writing before received is read,
    // and lets its exit status be checked.
    ASSERT_EQ(::waitpid(*child, &status, 0), *child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The expected text is the count 1 followed by the whole address. A split at the space, or any
    // change in quoting, makes this fail.
    EXPECT_EQ(test::read_file(dir / "received"), "1\n" + address);
    EXPECT_FALSE(std::filesystem::exists(marker));
  }
}

TEST(SpawnBrowser, AProgramThatCannotStartGivesTheSystemText) {
  test::TempDir dir;
  const std::filesystem::path not_executable = dir / "plain-file";
  std::ofstream(not_executable) << "#!/bin/sh\n";
  // Read and write only, with no execute bit, so starting it fails with Permission denied even
  // though the file exists.
  std::filesystem::permissions(
      not_executable, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  struct Case {
    std::string program;
    std::string error;
  };
  for (const Case& c : {Case{(dir / "missing").string(), "No such file or directory"},
                        Case{"nimbrel-no-such-opener", "No such file or directory"},
                        Case{not_executable.string(), "Permission denied"}}) {
    SCOPED_TRACE(c.program);
    auto child = spawn_browser("https://a.example.com/", c.program.c_str());
    ASSERT_FALSE(child.has_value());
    EXPECT_EQ(child.error(), c.error);
  }
}

}  // namespace
}  // namespace nimbrel::installer::ui
