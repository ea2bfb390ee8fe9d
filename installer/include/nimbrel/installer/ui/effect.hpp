// What update hands back to the runtime besides the new state. Update itself
// does no I/O: every operation outside the window is an effect, performed by
// the runtime with its services, and its result comes back as a message.
#pragma once

#include <functional>
#include <utility>
#include <variant>
#include <vector>

#include "nimbrel/installer/ui/message.hpp"
#include "nimbrel/installer/ui/services.hpp"

namespace nimbrel::installer::ui {

class Effect {
 public:
  // An operation and the message that carries its result. It gets its own
  // copies of what it needs and must not touch the window's state.
  using Operation = std::function<Message(const Services&)>;
  // Hands one progress message of a running task to the window. Called on
  // the task's thread, and only until the task returns its result.
  using Report = std::function<void(Message)>;
  using ReportingOperation = std::function<Message(const Services&, const Report&)>;

  struct None {};
  // Moves the keyboard focus to the next (previous) text input, after the
  // new view is on screen.
  struct FocusNext {};
  struct FocusPrevious {};
  // A long operation: runs on a worker thread of its own, never cancelled;
  // its message is handled when it arrives.
  struct Task {
    Operation run;
  };
  // A long operation that tells how it gets on: runs as a Task does, and
  // the messages it reports are handled in order before its result. At
  // most a few per second reach update: a newer one replaces one still
  // waiting, and one still waiting when the result arrives is dropped, so
  // the last report may never be seen. The result is never held back.
  struct ProgressTask {
    ReportingOperation run;
  };
  // A short operation that the window waits for: runs at once on the
  // window's thread, and its message is handled before any other.
  struct Call {
    Operation run;
  };
  // Several effects, performed in order.
  struct Batch {
    std::vector<Effect> effects;
  };

  using Kind = std::variant<None, FocusNext, FocusPrevious, Task, ProgressTask, Call, Batch>;

  static Effect none() { return Effect(std::in_place_type<None>); }
  static Effect focus_next() { return Effect(std::in_place_type<FocusNext>); }
  static Effect focus_previous() { return Effect(std::in_place_type<FocusPrevious>); }
  static Effect task(Operation run) { return Effect(std::in_place_type<Task>, std::move(run)); }
  static Effect progress_task(ReportingOperation run) {
    return Effect(std::in_place_type<ProgressTask>, std::move(run));
  }
  static Effect call(Operation run) { return Effect(std::in_place_type<Call>, std::move(run)); }
  static Effect batch(std::vector<Effect> effects) {
    return Effect(std::in_place_type<Batch>, std::move(effects));
  }

  const Kind& kind() const { return kind_; }
  Kind& kind() { return kind_; }

  template <typename T>
  bool is() const {
    return std::holds_alternative<T>(kind_);
  }

 private:
  // The alternative is built in place. Moving a whole Kind out of a
  // temporary instead made GCC 12 (-O2 with the sanitizers) report the
  // Batch's vector as maybe used uninitialized in every caller, a known
  // misfire of that warning on std::variant that -Werror turns into a
  // failed build.
  template <typename T, typename... Args>
  explicit Effect(std::in_place_type_t<T> type, Args&&... args)
      : kind_(type, T{std::forward<Args>(args)...}) {}

  Kind kind_;
};

}  // namespace nimbrel::installer::ui
