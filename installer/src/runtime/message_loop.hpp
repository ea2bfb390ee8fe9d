// What both windows do with a message, whatever draws them: update, the
// effects it returns, the new view, then the focus moves on it. The window
// gives the toolkit's part (drawing the view, moving the focus, waking its
// own thread for the messages of background tasks); the order of things is
// decided here once.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "nimbrel/installer/runtime/program.hpp"
#include "nimbrel/installer/ui/effect.hpp"
#include "nimbrel/installer/ui/message.hpp"
#include "nimbrel/installer/ui/services.hpp"
#include "task_mailbox.hpp"

namespace nimbrel::installer::runtime {

class MessageLoop {
 public:
  struct Toolkit {
    // Shows the program's current view and title.
    std::function<void()> render;
    // Moves the keyboard focus to the next (or previous) input.
    std::function<void(bool forward)> move_focus;
    // Asks the window's thread to call deliver() soon. Called from any
    // thread, never after close().
    std::function<void()> wake;
    // Asks for a call of deliver() after `delay`, replacing any such request
    // not yet carried out. Called on the window's thread.
    std::function<void(std::chrono::milliseconds delay)> deliver_after;
  };

  MessageLoop(Program program, std::shared_ptr<const ui::Services> services, Toolkit toolkit,
              TaskMailbox::Clock clock = std::chrono::steady_clock::now)
      : program_(std::move(program)),
        services_(std::move(services)),
        toolkit_(std::move(toolkit)),
        mailbox_(std::make_shared<TaskMailbox>(toolkit_.wake, std::move(clock))) {}

  const Program& program() const { return program_; }

  // Handles `message` now, or after the one being handled.
  void dispatch(ui::Message message);

  // Performs `first`, then handles the waiting messages one by one. A
  // message sent while one is handled (a widget's notification during a
  // re-render) waits its turn, so update never runs inside update.
  void run(std::optional<ui::Effect> first);

  // Handles the messages of background tasks that are due, on the window's
  // thread.
  void deliver();

  // The window is going: no task's message is handled from now on.
  void close() { mailbox_->close(); }

 private:
  // An effect and everything its calls lead to, then the new view, then the
  // focus moves on it.
  void settle(ui::Effect effect);
  // Runs a task on a thread of its own; its reports and result come back
  // through the mailbox.
  void start_in_background(ui::Effect::ReportingOperation run);

  Program program_;
  std::shared_ptr<const ui::Services> services_;
  Toolkit toolkit_;
  // Shared with the tasks' threads, which may outlive the window.
  std::shared_ptr<TaskMailbox> mailbox_;
  bool handling_ = false;
  std::deque<ui::Message> waiting_;
};

}  // namespace nimbrel::installer::runtime
