#include "low_speed_window.hpp"

#include <algorithm>

namespace nimbrel::common::detail {

namespace {

// A mark every sixty-fourth of the window bounds the memory whatever the
// speed, and the lateness of a judgement to that fraction.
constexpr int kMarksPerWindow = 64;

}  // namespace

LowSpeedWindow::LowSpeedWindow(std::chrono::milliseconds window, std::uint64_t least_bytes,
                               Clock::time_point start)
    : window_(std::max(window, std::chrono::milliseconds(1))),
      mark_spacing_(std::max(window_ / kMarksPerWindow, std::chrono::milliseconds(1))),
      least_bytes_(least_bytes) {
  marks_.push_back({start, 0});
}

bool LowSpeedWindow::keeps_up(Clock::time_point now, std::uint64_t received) {
  if (least_bytes_ == 0) return true;
  if (now - marks_.back().at >= mark_spacing_) marks_.push_back({now, received});
  const Clock::time_point window_start = now - window_;
  while (marks_.size() >= 2 && marks_[1].at <= window_start) marks_.pop_front();
  // Whatever arrived since a mark a full window ago or more is all that can
  // have arrived in the last window: too little there means too little here.
  const Mark& oldest = marks_.front();
  return oldest.at > window_start || received - oldest.received >= least_bytes_;
}

}  // namespace nimbrel::common::detail
