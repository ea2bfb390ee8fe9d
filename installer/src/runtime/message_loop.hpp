// What both windows do with a message, whatever draws them: update, the
// effects it returns, the new view, then the focus moves on it. The window
// gives the toolkit's part (drawing the view, moving the focus, handing a
// background task's result back to its own thread); the order of things is
// decided here once.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "nimbrel/installer/runtime/program.hpp"
#include "nimbrel/installer/ui/effect.hpp"
#include "nimbrel/installer/ui/message.hpp"
#include "nimbrel/installer/ui/services.hpp"

namespace nimbrel::installer::runtime {

class MessageLoop {
 public:
  struct Toolkit {
    // Shows the program's current view and title.
    std::function<void()> render;
    // Moves the keyboard focus to the next (or previous) input.
    std::function<void(bool forward)> move_focus;
    // Hands a background task's result to the window's thread. Called from
    // worker threads, possibly after the window is gone: it must drop the
    // message then.
    std::function<void(ui::Message)> post_from_task;
  };

  MessageLoop(Program program, std::shared_ptr<const ui::Services> services, Toolkit toolkit)
      : program_(std::move(program)),
        services_(std::move(services)),
        toolkit_(std::move(toolkit)) {}

  const Program& program() const { return program_; }

  // Handles `message` now, or after the one being handled.
  void dispatch(ui::Message message);

  // Performs `first`, then handles the waiting messages one by one. A
  // message sent while one is handled (a widget's notification during a
  // re-render) waits its turn, so update never runs inside update.
  void run(std::optional<ui::Effect> first);

 private:
  // An effect and everything its calls lead to, then the new view, then the
  // focus moves on it.
  void settle(ui::Effect effect);
  void perform(ui::Effect effect, std::vector<ui::Effect>& after_render);

  Program program_;
  std::shared_ptr<const ui::Services> services_;
  Toolkit toolkit_;
  bool handling_ = false;
  std::deque<ui::Message> waiting_;
};

}  // namespace nimbrel::installer::runtime
