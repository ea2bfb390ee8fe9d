// How an effect is carried out, decided once for every runner of the
// window's program: both windows, and the tests that drive update without a
// toolkit. A call runs at once and the effect its answer leads to is
// performed in turn, before anything else; a batch is performed part by
// part, in order; tasks and focus moves are handed to the runner.
#pragma once

#include <functional>

#include "nimbrel/installer/ui/effect.hpp"
#include "nimbrel/installer/ui/message.hpp"
#include "nimbrel/installer/ui/services.hpp"

namespace nimbrel::installer::runtime {

struct EffectRunner {
  // The program's update, for the answers of calls.
  std::function<ui::Effect(ui::Message)> update;
  // What calls run with.
  const ui::Services* services = nullptr;
  // A task, and one that reports progress before its result: started by the
  // runner, on a thread of its own in a window.
  std::function<void(ui::Effect::Operation)> start_task;
  std::function<void(ui::Effect::ReportingOperation)> start_progress_task;
  // A focus move, which a window carries out once the new view is on screen.
  std::function<void(bool forward)> move_focus;
};

void perform_effect(ui::Effect effect, const EffectRunner& runner);

}  // namespace nimbrel::installer::runtime
