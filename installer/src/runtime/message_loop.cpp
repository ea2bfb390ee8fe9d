#include "message_loop.hpp"

#include "nimbrel/installer/runtime/background.hpp"
#include "nimbrel/installer/ui/overloaded.hpp"

namespace nimbrel::installer::runtime {

using ui::Effect;

void MessageLoop::dispatch(ui::Message message) {
  waiting_.push_back(std::move(message));
  run(std::nullopt);
}

void MessageLoop::run(std::optional<Effect> first) {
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

void MessageLoop::settle(Effect effect) {
  std::vector<Effect> after_render;
  perform(std::move(effect), after_render);
  toolkit_.render();
  for (Effect& move : after_render) {
    toolkit_.move_focus(move.is<Effect::FocusNext>());
  }
}

void MessageLoop::perform(Effect effect, std::vector<Effect>& after_render) {
  std::visit(ui::Overloaded{
                 [](Effect::None&) {},
                 [&](Effect::FocusNext&) { after_render.push_back(Effect::focus_next()); },
                 [&](Effect::FocusPrevious&) { after_render.push_back(Effect::focus_previous()); },
                 [&](Effect::Task& task) {
                   run_in_background(
                       [run = std::move(task.run), services = services_, mailbox = mailbox_,
                        id = mailbox_->open_task()] { mailbox->post_result(id, run(*services)); });
                 },
                 [&](Effect::ProgressTask& task) {
                   run_in_background([run = std::move(task.run), services = services_,
                                      mailbox = mailbox_, id = mailbox_->open_task()] {
                     const Effect::Report report = [&mailbox, id](ui::Message progress) {
                       mailbox->post_progress(id, std::move(progress));
                     };
                     mailbox->post_result(id, run(*services, report));
                   });
                 },
                 [&](Effect::Call& call) {
                   // Its answer goes first, before any waiting message.
                   perform(program_.update(call.run(*services_)), after_render);
                 },
                 [&](Effect::Batch& batch) {
                   for (Effect& part : batch.effects) perform(std::move(part), after_render);
                 },
             },
             effect.kind());
}

}  // namespace nimbrel::installer::runtime
