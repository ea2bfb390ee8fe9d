// The daily log file on Windows: an administrator reads and follows it while
// the installer writes, a second installer appends to it, and old files can
// be moved away while the installer runs.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <string>

#include "nimbrel/common/logging/rolling_file.hpp"
#include "nimbrel/test/files.hpp"
#include "nimbrel/test/temp_dir.hpp"

namespace nimbrel::common::logging {
namespace {

using namespace std::chrono;

const system_clock::time_point kNoonOn31January = sys_days{2025y / January / 31} + 12h;

SystemClock fixed(system_clock::time_point time) {
  return [time] { return time; };
}

// A reader as a tail tool opens the file: it lets others keep writing.
class Follower {
 public:
  explicit Follower(const std::filesystem::path& path)
      : handle_(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)) {}
  ~Follower() {
    if (opened()) CloseHandle(handle_);
  }
  Follower(const Follower&) = delete;
  Follower& operator=(const Follower&) = delete;
  bool opened() const { return handle_ != INVALID_HANDLE_VALUE; }

  // What was appended since the last call.
  std::string read_new() {
    std::string text;
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(handle_, buffer, sizeof buffer, &got, nullptr) && got > 0) {
      text.append(buffer, got);
    }
    return text;
  }

 private:
  HANDLE handle_;
};

TEST(RollingLogFileOnWindows, AnAdministratorFollowsTheCurrentFileWhileItIsWritten) {
  test::TempDir dir;
  auto file = RollingFile::open(dir.path(), "nimbrel.log", fixed(kNoonOn31January));
  ASSERT_TRUE(file.has_value()) << file.error();
  ASSERT_TRUE(file->write("first line\n"));

  Follower follower(file->current_path());
  ASSERT_TRUE(follower.opened()) << GetLastError();
  EXPECT_EQ(follower.read_new(), "first line\n");
  ASSERT_TRUE(file->write("second line\n"));
  EXPECT_EQ(follower.read_new(), "second line\n");
}

TEST(RollingLogFileOnWindows, TwoInstallersAppendToTheSameDayWithoutOverwriting) {
  test::TempDir dir;
  auto first = RollingFile::open(dir.path(), "nimbrel.log", fixed(kNoonOn31January));
  auto second = RollingFile::open(dir.path(), "nimbrel.log", fixed(kNoonOn31January));
  ASSERT_TRUE(first.has_value()) << first.error();
  ASSERT_TRUE(second.has_value()) << second.error();
  ASSERT_TRUE(first->write("one: a\n"));
  ASSERT_TRUE(second->write("two: a\n"));
  ASSERT_TRUE(first->write("one: b\n"));
  ASSERT_TRUE(second->write("two: b\n"));
  EXPECT_EQ(test::read_file(dir / "nimbrel.log.2025-01-31"), "one: a\ntwo: a\none: b\ntwo: b\n");
}

TEST(RollingLogFileOnWindows, TheOpenFileCanBeMovedAway) {
  test::TempDir dir;
  auto file = RollingFile::open(dir.path(), "nimbrel.log", fixed(kNoonOn31January));
  ASSERT_TRUE(file.has_value()) << file.error();
  ASSERT_TRUE(file->write("before the move\n"));

  const auto archived = dir / "archived.log";
  ASSERT_TRUE(MoveFileW(file->current_path().c_str(), archived.c_str())) << GetLastError();
  // The installer keeps writing to the file it has open, wherever it went.
  ASSERT_TRUE(file->write("after the move\n"));
  EXPECT_EQ(test::read_file(archived), "before the move\nafter the move\n");
}

}  // namespace
}  // namespace nimbrel::common::logging
