// The low-speed limit against peers that send in bursts, judged on a made-up
// clock: the transfer reports its byte count once a second, as libcurl does
// while little arrives.
#include "low_speed_window.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

namespace nimbrel::common::detail {
namespace {

using std::chrono::seconds;

struct Case {
  const char* what;
  std::uint64_t least_bytes;  // in every window of 60 seconds
  // Bytes received by the end of each second since the start.
  std::function<std::uint64_t(std::int64_t second)> received_by;
  // The first second at which the transfer must end, if it must.
  std::optional<std::int64_t> ends_at;
};

TEST(LowSpeedWindow, EveryFullWindowMustBringTheLeastBytes) {
  const std::vector<Case> cases = {
      {"one byte a second, exactly the limit", 60, [](std::int64_t s) { return s; }, std::nullopt},
      {"a silent peer, after one window", 60, [](std::int64_t) { return 0; }, 60},
      {"8 bytes every 50 seconds", 60, [](std::int64_t s) { return 8 * (s / 50); }, 60},
      {"a large burst, then a silence longer than the window", 60,
       [](std::int64_t s) { return s >= 1 ? 1'000'000 : 0; }, 61},
      {"large bursts 90 seconds apart, the first after 50", 60,
       [](std::int64_t s) { return 1'000'000 * ((s + 40) / 90); }, 110},
      {"bursts of the least bytes 59 seconds apart", 60,
       [](std::int64_t s) { return 60 * (s / 59 + 1); }, std::nullopt},
      // The window from second 95 to 155 brings only 50 bytes.
      {"ten bytes a second, then nothing after the 1000th", 60,
       [](std::int64_t s) { return std::min<std::int64_t>(10 * s, 1000); }, 155},
      {"the limit turned off, a silent peer", 0, [](std::int64_t) { return 0; }, std::nullopt},
  };
  const auto start = LowSpeedWindow::Clock::time_point{} + std::chrono::hours(1);
  for (const Case& c : cases) {
    LowSpeedWindow window(seconds(60), c.least_bytes, start);
    std::optional<std::int64_t> ended_at;
    for (std::int64_t second = 0; second <= 600 && !ended_at; ++second) {
      if (!window.keeps_up(start + seconds(second), c.received_by(second))) ended_at = second;
    }
    EXPECT_EQ(ended_at, c.ends_at) << c.what;
  }
}

TEST(LowSpeedWindow, FrequentReportsNeverEndATransferThatKeepsUp) {
  // A fast transfer reports every millisecond; what lies further back than a
  // window must not count against it, nor must the marks kept between.
  const auto start = LowSpeedWindow::Clock::time_point{};
  LowSpeedWindow window(seconds(1), 1000, start);
  for (std::int64_t ms = 0; ms <= 5000; ++ms) {
    ASSERT_TRUE(window.keeps_up(start + std::chrono::milliseconds(ms), ms)) << ms << " ms";
  }
  // Then a silence: it ends the transfer once a whole window of it has passed.
  std::optional<std::int64_t> ended_at;
  for (std::int64_t ms = 5001; ms <= 7000 && !ended_at; ++ms) {
    if (!window.keeps_up(start + std::chrono::milliseconds(ms), 5000)) ended_at = ms;
  }
  ASSERT_TRUE(ended_at.has_value());
  EXPECT_GT(*ended_at, 5000);
  EXPECT_LE(*ended_at, 6000 + 1000 / 64 + 1);
}

}  // namespace
}  // namespace nimbrel::common::detail
