/*
 * Performs one effect through the runner's callbacks: tasks go to start_task or
 * start_progress_task, focus moves to move_focus, a Call runs at once and the effect its message's
 * update returns is performed in turn, and a Batch performs its parts in order.
 */
#include "nimbrel/installer/runtime/perform_effect.hpp"

#include "nimbrel/installer/ui/overloaded.hpp"

namespace nimbrel::installer::runtime {

using ui::Effect;

void perform_effect(Effect effect, const EffectRunner& runner) {
  std::visit(
      ui::Overloaded{
          [](Effect::None&) {},
          [&](Effect::FocusNext&) { runner.move_focus(true); },
          [&](Effect::FocusPrevious&) { runner.move_focus(false); },
          [&](Effect::Task& task) { runner.start_task(std::move(task.run)); },
          [&](Effect::ProgressTask& task) { runner.start_progress_task(std::move(task.run)); },
          [&](Effect::Call& call) {
            // Runs synchronously, so a chain of Calls nests this deep before returning.
            perform_effect(runner.update(call.run(*runner.services)), runner);
          },
          [&](Effect::Batch& batch) {
            for (Effect& part : batch.effects) perform_effect(std::move(part), runner);
          },
      },
      effect.kind());
}

}  // namespace nimbrel::installer::runtime
