// Where background tasks leave their messages for the window's thread, and
// how often a task's progress gets there. No toolkit here: the window gives
// a way to wake its thread, takes what is due on that thread, and comes back
// after the time take() names for a progress message held back.
//
// Each task's progress goes at once when none went within the interval, and
// otherwise waits until the interval is over, the newest replacing any that
// waits; the task's result drops the one still waiting and is never held.
// So a fast download sends a few lines per second, and the window always
// catches up with the last step within one interval.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "nimbrel/installer/ui/message.hpp"

namespace nimbrel::installer::runtime {

class TaskMailbox {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Clock = std::function<TimePoint()>;
  using TaskId = std::uint64_t;

  static constexpr std::chrono::milliseconds kProgressInterval{200};

  // `wake` asks the window's thread to call take() soon. It is called from
  // any thread with the mailbox's lock held, and never after close().
  explicit TaskMailbox(std::function<void()> wake, Clock now = std::chrono::steady_clock::now,
                       std::chrono::milliseconds progress_interval = kProgressInterval);

  // On the window's thread, as a task starts: its number for the posts.
  TaskId open_task();

  // On the task's thread. Progress after the result is dropped.
  void post_progress(TaskId task, ui::Message message);
  void post_result(TaskId task, ui::Message message);

  struct Due {
    std::vector<ui::Message> messages;  // to handle now, in this order
    // When a held-back message is due, from now.
    std::optional<std::chrono::milliseconds> come_back_after;
  };
  // On the window's thread, when woken or at the time it was given.
  Due take();

  // The window is going: what waits and what comes later is dropped.
  void close();

 private:
  struct Task {
    std::optional<TimePoint> last_sent;
    std::optional<ui::Message> held;
  };
  TimePoint due_time(const Task& task, TimePoint now) const;
  void wake_once();

  std::function<void()> wake_;
  Clock now_;
  std::chrono::milliseconds interval_;

  std::mutex mutex_;
  bool closed_ = false;
  // A take() is asked for and has not run yet.
  bool woken_ = false;
  // When the window will come back without being woken.
  std::optional<TimePoint> scheduled_;
  TaskId next_task_ = 1;
  std::map<TaskId, Task> running_;
  std::vector<ui::Message> results_;
};

}  // namespace nimbrel::installer::runtime
