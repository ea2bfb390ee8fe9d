/*
 * Checks RollingFile, which appends to one file per UTC day, named with the base name, a dot and
 * the date. The current day comes from the injected clock, which is consulted on each write.
 * ManualClock shares one time point between the test and the clock function, so changing *now
 * changes what the file sees on its next write. The tests cover the midnight switch, appending to
 * an existing day file, the message when opening fails, and staying on the old day while the next
 * day's file cannot be opened.
 */
#include "nimbrel/common/logging/rolling_file.hpp"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <winerror.h>
#endif

#include <chrono>
#include <memory>
#include <system_error>

#include "nimbrel/test/files.hpp"
#include "nimbrel/test/temp_dir.hpp"

namespace nimbrel::common::logging {
namespace {

using namespace std::chrono;

// A clock the test moves by hand.
struct ManualClock {
  // The time point is shared, so the lambda handed out by function() sees changes the test makes
  // after open.
  std::shared_ptr<system_clock::time_point> now;
  explicit ManualClock(system_clock::time_point start)
      : now(std::make_shared<system_clock::time_point>(start)) {}
  SystemClock function() const {
    // The lambda copies the shared pointer, so the clock stays usable even if the ManualClock is
    // destroyed first.
    return [now = now] { return *now; };
  }
};

const system_clock::time_point kLateOn31January =
    sys_days{2025y / January / 31} + 23h + 59min + 59s + 900ms;

TEST(RollingLogFile, SwitchesToTheNextDayAtUtcMidnight) {
  test::TempDir dir;
  ManualClock clock(kLateOn31January);
  auto file = RollingFile::open(dir.path(), "nimbrel.log", clock.function());
  ASSERT_TRUE(file.has_value()) << file.error();
  EXPECT_EQ(file->current_path(), dir / "nimbrel.log.2025-01-31");
  ASSERT_TRUE(file->write("before midnight\n"));

  *clock.now = sys_days{2025y / February / 1};
  // Exactly midnight already counts as the new day. The switch happens on this write, not at the
  // tick.
  ASSERT_TRUE(file->write("after midnight\n"));
  *clock.now = sys_days{2025y / February / 1} + 23h;
  ASSERT_TRUE(file->write("later that day\n"));

  EXPECT_EQ(file->current_path(), dir / "nimbrel.log.2025-02-01");
  EXPECT_EQ(test::read_file(dir / "nimbrel.log.2025-01-31"), "before midnight\n");
  EXPECT_EQ(test::read_file(dir / "nimbrel.log.2025-02-01"), "after midnight\nlater that day\n");
}

TEST(RollingLogFile, AppendsToTheFileOfTheSameDay) {
  test::TempDir dir;
  // open must append, not truncate, so a restart on the same day keeps the lines already written.
  test::write_file(dir / "nimbrel.log.2025-01-31", "from an earlier start\n");
  ManualClock clock(kLateOn31January);
  auto file = RollingFile::open(dir.path(), "nimbrel.log", clock.function());
  ASSERT_TRUE(file.has_value()) << file.error();
  ASSERT_TRUE(file->write("from this start\n"));
  EXPECT_EQ(test::read_file(dir / "nimbrel.log.2025-01-31"),
            "from an earlier start\nfrom this start\n");
}

TEST(RollingLogFile, OpeningFailsInAMissingFolder) {
  test::TempDir dir;
  auto file = RollingFile::open(dir / "missing", "nimbrel.log");
  ASSERT_FALSE(file.has_value());
  // The error must name the folder and carry the system's own text, which differs between Windows
  // and POSIX.
  EXPECT_NE(file.error().find((dir / "missing").string()), std::string::npos) << file.error();
#ifdef _WIN32
  const std::string missing = std::system_category().message(ERROR_PATH_NOT_FOUND);
#else
  const std::string missing = "No such file or directory";
#endif
  EXPECT_NE(file.error().find(missing), std::string::npos) << file.error();
}

TEST(RollingLogFile, KeepsWritingTheOldDayWhenTheNextCannotBeOpened) {
  test::TempDir dir;
  // A folder where the next day's file would go makes that file unopenable.
  std::filesystem::create_directory(dir / "nimbrel.log.2025-02-01");
  ManualClock clock(kLateOn31January);
  auto file = RollingFile::open(dir.path(), "nimbrel.log", clock.function());
  ASSERT_TRUE(file.has_value()) << file.error();
  *clock.now = sys_days{2025y / February / 1} + 1s;
  // The write still reports success and lands in the old day's file, and the switch is tried again
  // on each later write.
  ASSERT_TRUE(file->write("not lost\n"));
  EXPECT_EQ(test::read_file(dir / "nimbrel.log.2025-01-31"), "not lost\n");

  // Once the obstacle is gone the switch happens on the next write.
  std::filesystem::remove(dir / "nimbrel.log.2025-02-01");
  ASSERT_TRUE(file->write("next day\n"));
  EXPECT_EQ(test::read_file(dir / "nimbrel.log.2025-02-01"), "next day\n");
}

}  // namespace
}  // namespace nimbrel::common::logging
