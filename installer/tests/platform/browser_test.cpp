// Opening the browser: the address reaches the opener as one argument with
// no shell in between, and a program that cannot start gives the system text.
#include "nimbrel/installer/platform/browser.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>

#include "nimbrel/test/files.hpp"
#include "nimbrel/test/temp_dir.hpp"

namespace nimbrel::installer::platform {
namespace {

// An opener that writes how many arguments it got and the first one.
std::filesystem::path recording_opener(const test::TempDir& dir) {
  const std::filesystem::path script = dir / "opener";
  // The script writes its argument count and its first argument to "received", so a call with
  // exactly one argument leaves "1", a newline, and the address byte for byte. An address split on
  // its spaces would give a larger count.
  std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n%s' \"$#\" \"$1\" > '"
                        << (dir / "received").string() << "'\n";
  // Without execute permission, spawning the opener fails with "Permission denied", as the last
  // test shows.
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  return script;
}

TEST(SpawnBrowser, TheAddressIsOneArgumentAndNeverReachesAShell) {
  test::TempDir dir;
  const std::filesystem::path opener = recording_opener(dir);
  // Only a shell evaluating $(...), backticks, ";" or "|" in the second address would create this
  // file.
  const std::string marker = (dir / "shell-ran").string();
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
    // Waiting for the child makes sure the script has finished writing "received" before it is
    // read.
    ASSERT_EQ(::waitpid(*child, &status, 0), *child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(test::read_file(dir / "received"), "1\n" + address);
    EXPECT_FALSE(std::filesystem::exists(marker));
  }
}

// The address comes from a site's server: what is not a web address must
// never reach the opener, which would open a local file or start a program.
TEST(SpawnBrowser, OnlyWebAddressesReachTheOpener) {
  test::TempDir dir;
  const std::filesystem::path opener = recording_opener(dir);
  struct Case {
    std::string address;
    bool opened;
  };
  for (const Case& c : {
           Case{"https://a.example.com/device", true},
           Case{"http://127.0.0.1:8080/device", true},
           Case{"HTTPS://A.EXAMPLE.COM/", true},
           Case{"file:///etc/passwd", false},
           Case{"/usr/bin/xterm", false},
           Case{"C:\\Windows\\System32\\calc.exe", false},
           Case{"--help", false},
           Case{"javascript:alert(1)", false},
           Case{"https:/a.example.com", false},
           Case{"https://", false},
           Case{"", false},
           Case{"https://a.example.com/\n--help", false},
           Case{std::string("https://a.example.com/\0x", 24), false},
       }) {
    SCOPED_TRACE(c.address);
    // Removing the file lets the check for a rejected case see only what that case wrote.
    std::filesystem::remove(dir / "received");
    // The check and the spawn must agree, so each case tests both on the same address.
    EXPECT_EQ(is_web_address(c.address), c.opened);
    auto child = spawn_browser(c.address, opener.c_str());
    if (c.opened) {
      ASSERT_TRUE(child.has_value()) << child.error();
      int status = 0;
      ASSERT_EQ(::waitpid(*child, &status, 0), *child);
      EXPECT_EQ(test::read_file(dir / "received"), "1\n" + c.address);
    } else {
      ASSERT_FALSE(child.has_value());
      // A rejected address fails before any process starts, so no "received" file exists
      // afterwards.
      EXPECT_TRUE(child.error().starts_with("not a web address")) << child.error();
      EXPECT_FALSE(std::filesystem::exists(dir / "received"));
    }
  }
}

TEST(SpawnBrowser, AProgramThatCannotStartGivesTheSystemText) {
  test::TempDir dir;
  const std::filesystem::path not_executable = dir / "plain-file";
  // The file has a script header but only read and write permission, so starting it fails with
  // "Permission denied" and not with a missing-file error.
  std::ofstream(not_executable) << "#!/bin/sh\n";
  std::filesystem::permissions(
      not_executable, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  struct Case {
    std::string program;
    std::string error;
  };
  // A missing path and a bare name that matches no program both give the same system text.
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
}  // namespace nimbrel::installer::platform
