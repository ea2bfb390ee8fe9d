/*
 * Runs the program's update on the window's thread one message at a time: messages from widgets
 * and from background tasks queue in waiting_ and are handled in order by run, each result settled
 * into effects, a render and then focus moves. Background tasks run on detached threads and reach
 * the loop only through the shared mailbox, whose take() in deliver turns due reports and results
 * into dispatched messages.
 */
#include "message_loop.hpp"

#include <vector>

#include "nimbrel/installer/runtime/background.hpp"
#include "nimbrel/installer/runtime/perform_effect.hpp"

namespace nimbrel::installer::runtime {

using ui::Effect;

void MessageLoop::dispatch(ui::Message message) {
  // Queued first, so a message sent while another is handled only waits; run then returns at once.
  waiting_.push_back(std::move(message));
  run(std::nullopt);
}

void MessageLoop::run(std::optional<Effect> first) {
  // A nested call returns here, and the outer loop picks up anything it queued.
  if (handling_) return;
  handling_ = true;
  if (first) settle(std::move(*first));
  while (!waiting_.empty()) {
    ui::Message next = std::move(waiting_.front());
    waiting_.pop_front();
    settle(program_.update(std::move(next)));
  }
  handling_ = false;
}

void MessageLoop::deliver() {
  TaskMailbox::Due due = mailbox_->take();
  if (due.come_back_after) toolkit_.deliver_after(*due.come_back_after);
  for (ui::Message& message : due.messages) dispatch(std::move(message));
}

void MessageLoop::start_in_background(Effect::ReportingOperation run) {
  run_in_background(
      [run = std::move(run), services = services_, mailbox = mailbox_, id = mailbox_->open_task()] {
        const Effect::Report report = [&mailbox, id](ui::Message progress) {
          mailbox->post_progress(id, std::move(progress));
        };
        mailbox->post_result(id, run(*services, report));
      });
}

void MessageLoop::settle(Effect effect) {
  // Focus moves are only collected while effects run and applied after the render, so they land on
  // the new view's widgets.
  std::vector<bool> focus_moves;
  perform_effect(
      std::move(effect),
      EffectRunner{
          .update = [this](ui::Message message) { return program_.update(std::move(message)); },
          .services = services_.get(),
          // A plain task is one that never reports.
          .start_task =
              [this](Effect::Operation run) {
                start_in_background(
                    [run = std::move(run)](const ui::Services& services, const Effect::Report&) {
                      return run(services);
                    });
              },
          .start_progress_task =
              [this](Effect::ReportingOperation run) { start_in_background(std::move(run)); },
          // After the new view is on screen: the input moved to may be new.
          .move_focus = [&focus_moves](bool forward) { focus_moves.push_back(forward); },
      });
  toolkit_.render();
  for (bool forward : focus_moves) toolkit_.move_focus(forward);
}

}  // namespace nimbrel::installer::runtime
