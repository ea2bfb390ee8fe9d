#include "nimbrel/common/utc_hour.hpp"

namespace nimbrel::common {

std::optional<std::chrono::seconds> seconds_until_utc_hour(
    unsigned hour, std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  constexpr minutes kDay = hours(24);
  if (hour > 23) return std::nullopt;
  // The system clock counts UTC without leap seconds, so days are whole.
  const minutes into_day = floor<minutes>(now - floor<days>(now));
  minutes until = hours(hour) - into_day;
  if (until <= minutes::zero()) until += kDay;
  return duration_cast<seconds>(until);
}

std::optional<std::chrono::seconds> seconds_until_utc_hour(unsigned hour) {
  return seconds_until_utc_hour(hour, std::chrono::system_clock::now());
}

}  // namespace nimbrel::common
