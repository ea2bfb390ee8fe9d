/*
 * Moves the hold a PlacedExecutable keeps on its file, and starts the placed build detached only
 * after check_held_build accepts it.
 */
#include "nimbrel/common/running_executable.hpp"

#include <utility>

#include "held_build.hpp"

namespace nimbrel::common {

PlacedExecutable::PlacedExecutable(PlacedExecutable&& other) noexcept
    : path_(std::move(other.path_)),
      held_file_(std::exchange(other.held_file_, nullptr)),
      digest_(other.digest_) {}

PlacedExecutable& PlacedExecutable::operator=(PlacedExecutable&& other) noexcept {
  if (this != &other) {
    release();
    path_ = std::move(other.path_);
    held_file_ = std::exchange(other.held_file_, nullptr);
    digest_ = other.digest_;
  }
  return *this;
}

PlacedExecutable::~PlacedExecutable() {
  release();
}

// Taken by value, so the hold ends as this returns, after the new process has started; on a failed
// check nothing is started.
std::expected<long, std::string> start_detached(PlacedExecutable placed) {
  if (auto checked = check_held_build(placed); !checked) return std::unexpected(checked.error());
  // The file is let go only once the new process runs from it.
  return start_detached(placed.path());
}

}  // namespace nimbrel::common
