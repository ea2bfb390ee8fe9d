#include "nimbrel/installer/runtime/background.hpp"

#include <atomic>
#include <thread>
#include <utility>

namespace nimbrel::installer::runtime {
namespace {

// Trivially destructible, so it still counts while the process ends.
std::atomic<std::size_t> running_work{0};

}  // namespace

void run_in_background(std::function<void()> work) {
  running_work.fetch_add(1);
  try {
    std::thread([work = std::move(work)]() mutable {
      struct Finished {
        ~Finished() { running_work.fetch_sub(1); }
      } finished;
      // Declared after `finished`, so the closure (and whatever it holds: a
      // client, its TLS state) is destroyed before the work counts as done.
      const std::function<void()> owned = std::exchange(work, nullptr);
      owned();
    }).detach();
  } catch (...) {
    running_work.fetch_sub(1);
    throw;
  }
}

std::size_t background_work_running() {
  return running_work.load();
}

}  // namespace nimbrel::installer::runtime
