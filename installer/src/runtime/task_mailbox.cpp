#include "task_mailbox.hpp"

#include <utility>

namespace nimbrel::installer::runtime {

TaskMailbox::TaskMailbox(std::function<void()> wake, Clock now,
                         std::chrono::milliseconds progress_interval)
    : wake_(std::move(wake)), now_(std::move(now)), interval_(progress_interval) {}

TaskMailbox::TaskId TaskMailbox::open_task() {
  std::lock_guard lock(mutex_);
  const TaskId task = next_task_++;
  running_.emplace(task, Task{});
  return task;
}

TaskMailbox::TimePoint TaskMailbox::due_time(const Task& task, TimePoint now) const {
  return task.last_sent ? *task.last_sent + interval_ : now;
}

void TaskMailbox::wake_once() {
  if (woken_ || closed_) return;
  woken_ = true;
  wake_();
}

void TaskMailbox::post_progress(TaskId task, ui::Message message) {
  std::lock_guard lock(mutex_);
  const auto found = running_.find(task);
  if (closed_ || found == running_.end()) return;
  found->second.held = std::move(message);
  // The window comes back in time by itself when it is due no sooner.
  const TimePoint due = due_time(found->second, now_());
  if (!scheduled_ || due < *scheduled_) wake_once();
}

void TaskMailbox::post_result(TaskId task, ui::Message message) {
  std::lock_guard lock(mutex_);
  if (closed_) return;
  running_.erase(task);
  results_.push_back(std::move(message));
  wake_once();
}

TaskMailbox::Due TaskMailbox::take() {
  std::lock_guard lock(mutex_);
  woken_ = false;
  scheduled_.reset();
  Due due;
  if (closed_) return due;
  // A task's progress always comes before its result: a result drops the
  // task's held message, and no progress is taken after it.
  due.messages = std::exchange(results_, {});
  const TimePoint now = now_();
  for (auto& [id, task] : running_) {
    if (!task.held) continue;
    const TimePoint at = due_time(task, now);
    if (at <= now) {
      due.messages.push_back(std::move(*task.held));
      task.held.reset();
      task.last_sent = now;
    } else if (!scheduled_ || at < *scheduled_) {
      scheduled_ = at;
    }
  }
  if (scheduled_) {
    // Rounded up: a timer that fires a little early would find nothing due.
    due.come_back_after = std::chrono::ceil<std::chrono::milliseconds>(*scheduled_ - now);
  }
  return due;
}

void TaskMailbox::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  running_.clear();
  results_.clear();
}

}  // namespace nimbrel::installer::runtime
