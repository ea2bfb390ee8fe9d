/*
 * Checks seconds_until_utc_hour at fixed instants on one March day. The wait is counted from the
 * start of the current minute to the next start of the given UTC hour, and hours of 24 or more
 * give no value.
 */
#include "nimbrel/common/utc_hour.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nimbrel::common {
namespace {

using namespace std::chrono;

// A moment of 15 March 2026, UTC.
system_clock::time_point at(int hour, int minute, int second, int millisecond = 0) {
  // sys_days is midnight UTC, so the offsets give the time of day directly.
  return sys_days{year{2026} / March / 15} + hours(hour) + minutes(minute) + seconds(second) +
         milliseconds(millisecond);
}

TEST(SecondsUntilUtcHour, CountsWholeMinutesToTheNextStartOfTheHour) {
  struct Case {
    std::string what;
    system_clock::time_point now;
    unsigned hour;
    seconds expected;
  };
  // Example: at 10:25:59 with hour 9, counting starts at 10:25 and 9:00 has already passed, so the
  // answer is tomorrow's 9:00, 22 h 35 min away. The current hour is a full day away, never zero.
  const std::vector<Case> cases = {
      {"later today", at(10, 25, 0), 11, minutes(35)},
      {"seconds of the current minute ignored", at(10, 25, 59, 999), 11, minutes(35)},
      {"later today, hours ahead", at(0, 0, 30), 23, hours(23)},
      {"earlier hour: tomorrow", at(10, 25, 59), 9, hours(22) + minutes(35)},
      {"midnight from the last minute of the day", at(23, 59, 59), 0, minutes(1)},
      {"current hour: tomorrow's", at(10, 25, 0), 10, hours(23) + minutes(35)},
      {"current hour in its first minute: tomorrow's", at(10, 0, 30), 10, hours(24)},
      {"current hour at its very start: tomorrow's", at(0, 0, 0), 0, hours(24)},
      {"before 1970 as well", sys_days{year{1969} / December / 31} + hours(22) + minutes(10), 23,
       minutes(50)},
  };
  // The 1969 case puts now before the epoch, where the clock count is negative, and 50 minutes are
  // still expected.
  for (const Case& c : cases) {
    auto until = seconds_until_utc_hour(c.hour, c.now);
    ASSERT_TRUE(until.has_value()) << c.what;
    EXPECT_EQ(until->count(), c.expected.count()) << c.what;
  }
}

TEST(SecondsUntilUtcHour, RefusesHoursPastTheDay) {
  // Both the form taking an explicit instant and the one-argument form must refuse.
  for (unsigned hour : {24u, 25u, 1000u}) {
    EXPECT_FALSE(seconds_until_utc_hour(hour, at(10, 0, 0)).has_value()) << hour;
    EXPECT_FALSE(seconds_until_utc_hour(hour).has_value()) << hour;
  }
}

}  // namespace
}  // namespace nimbrel::common
