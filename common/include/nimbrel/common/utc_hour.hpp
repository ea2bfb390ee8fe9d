// Waiting for an hour of the UTC day, as a daily job does.
#pragma once

#include <chrono>
#include <optional>

namespace nimbrel::common {

// The seconds from `now` until `hour` (0 to 23) of the UTC day begins,
// counted in whole minutes: the seconds of the current minute are ignored,
// so the result is always a multiple of 60. An hour earlier than the current
// one means that hour on the next day. The current hour itself also means the
// next day's, even in its first minute: the hour has already begun, and a
// daily job that waits for it again after running must not run twice. So the
// result lies between 60 and 86400 seconds. Nothing for an hour above 23.
std::optional<std::chrono::seconds> seconds_until_utc_hour(
    unsigned hour, std::chrono::system_clock::time_point now);

// The same from the system clock's present time.
std::optional<std::chrono::seconds> seconds_until_utc_hour(unsigned hour);

}  // namespace nimbrel::common
