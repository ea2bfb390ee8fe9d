// What update hands back to the runtime: nothing, a focus move, or one
// background task whose single result comes back as a message.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>

#include "nimbrel/installer/ui/message.hpp"

namespace nimbrel::installer::ui {

class Command {
 public:
  enum class Kind : std::uint8_t { None, FocusNext, FocusPrevious, Task };
  // Runs on a worker thread with its own copies of what it needs; must not
  // touch the window's state.
  using Task = std::function<Message()>;

  static Command none() { return Command(Kind::None, {}); }
  static Command focus_next() { return Command(Kind::FocusNext, {}); }
  static Command focus_previous() { return Command(Kind::FocusPrevious, {}); }
  static Command task(Task task) { return Command(Kind::Task, std::move(task)); }

  Kind kind() const { return kind_; }
  // Only for Kind::Task.
  const Task& task() const { return task_; }
  Task take_task() { return std::move(task_); }

 private:
  Command(Kind kind, Task task) : kind_(kind), task_(std::move(task)) {}

  Kind kind_;
  Task task_;
};

}  // namespace nimbrel::installer::ui
