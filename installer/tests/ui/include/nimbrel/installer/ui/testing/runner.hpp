// The runtime's way with effects (its own perform_effect), without the
// toolkit, so tests drive update through whole chains: a call runs at once
// with the test's services and its message is handled before anything
// else; a task is handed to the test,
// which runs it (on its own thread) and feeds its message back when it
// chooses; what a task reports on the way is kept until the test takes it or
// finish() handles it before the result; focus moves are counted.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "nimbrel/installer/runtime/perform_effect.hpp"
#include "nimbrel/installer/ui/effect.hpp"
#include "nimbrel/installer/ui/installer.hpp"

namespace nimbrel::installer::ui::testing {

// What handling one message started.
struct Started {
  std::vector<Effect::Operation> tasks;
  int calls = 0;
  int focus_next = 0;
  int focus_previous = 0;

  // The one task started; fails the test when there is not exactly one.
  Effect::Operation only_task() const {
    EXPECT_EQ(tasks.size(), 1u);
    if (tasks.size() != 1) return {};
    return tasks.front();
  }
  bool nothing() const { return tasks.empty() && calls == 0 && focus_next + focus_previous == 0; }
};

class Runner {
 public:
  explicit Runner(Installer& state,
                  std::shared_ptr<const Services> services = std::make_shared<Services>())
      : state_(state), services_(std::move(services)) {}

  // update with the message, then its effects.
  Started send(Message message) {
    Started started;
    perform(state_.update(std::move(message)), started);
    return started;
  }

  // Performs an effect, such as the start's.
  Started perform(Effect effect) {
    Started started;
    perform(std::move(effect), started);
    return started;
  }

  // Runs a task here, then handles what it reported and its message.
  Started finish(const Effect::Operation& task) {
    if (!task) {
      ADD_FAILURE() << "no task to finish";
      return {};
    }
    Message result = task(*services_);
    for (Message& report : take_reports()) send(std::move(report));
    return send(std::move(result));
  }

  // The messages tasks have reported and nobody has taken yet, in order.
  std::vector<Message> take_reports() {
    std::lock_guard lock(reports_->mutex);
    return std::exchange(reports_->messages, {});
  }

  const Services& services() const { return *services_; }

 private:
  // The runtime's own way with effects, with the tasks kept for the test.
  void perform(Effect effect, Started& started) {
    runtime::perform_effect(
        std::move(effect),
        runtime::EffectRunner{
            .update =
                [&](Message answer) {
                  ++started.calls;
                  return state_.update(std::move(answer));
                },
            .services = services_.get(),
            .start_task = [&](Effect::Operation run) { started.tasks.push_back(std::move(run)); },
            .start_progress_task =
                [&](Effect::ReportingOperation run) {
                  started.tasks.push_back(
                      [run = std::move(run), reports = reports_](const Services& services) {
                        return run(services, [&reports](Message report) {
                          std::lock_guard lock(reports->mutex);
                          reports->messages.push_back(std::move(report));
                        });
                      });
                },
            .move_focus =
                [&](bool forward) { ++(forward ? started.focus_next : started.focus_previous); },
        });
  }

  struct Reports {
    std::mutex mutex;
    std::vector<Message> messages;
  };

  Installer& state_;
  std::shared_ptr<const Services> services_;
  std::shared_ptr<Reports> reports_ = std::make_shared<Reports>();
};

}  // namespace nimbrel::installer::ui::testing
