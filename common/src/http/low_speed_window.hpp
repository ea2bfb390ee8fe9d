// The low-speed limit of a transfer: at least so many bytes must arrive within
// every full window of the limit's length. A sliding window rather than a
// recent average, so that a peer cannot hold a transfer for ever by sending a
// short burst now and then. Kept apart from the client so that it can be
// tested with a made-up clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>

namespace nimbrel::common::detail {

class LowSpeedWindow {
 public:
  using Clock = std::chrono::steady_clock;

  // least_bytes 0 turns the limit off.
  LowSpeedWindow(std::chrono::milliseconds window, std::uint64_t least_bytes,
                 Clock::time_point start);

  // Takes the count of bytes received since the start, as it stands at `now`
  // (moments in order, counts never shrinking). False once some full window
  // has brought fewer than least_bytes: a window that ended before `now` may
  // be judged late (by up to a sixty-fourth of its length, or by the time
  // between two calls), never wrongly.
  bool keeps_up(Clock::time_point now, std::uint64_t received);

 private:
  struct Mark {
    Clock::time_point at;
    std::uint64_t received;
  };

  std::chrono::milliseconds window_;
  std::chrono::milliseconds mark_spacing_;
  std::uint64_t least_bytes_;
  // The start, then the first call of each stretch of mark_spacing_, oldest
  // first; once a window has passed, the first mark is the newest that lies a
  // full window or more before the last call.
  std::deque<Mark> marks_;
};

}  // namespace nimbrel::common::detail
