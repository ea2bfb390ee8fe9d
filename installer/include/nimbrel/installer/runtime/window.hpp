// The window: the only code that touches Qt widgets. It renders the view tree
// by reconciling it with the widgets on screen, turns user actions into
// messages, runs update on the GUI thread and performs the effects update
// returns with the services it was given.
#pragma once

#include <memory>

#include "nimbrel/installer/runtime/program.hpp"
#include "nimbrel/installer/ui/effect.hpp"
#include "nimbrel/installer/ui/message.hpp"
#include "nimbrel/installer/ui/services.hpp"
#include "nimbrel/installer/ui/theme.hpp"

class QApplication;
class QWidget;

namespace nimbrel::installer::runtime {

// The application-wide look: the palette's colours and the default text size.
void apply_theme(QApplication& app, const ui::Palette& palette = ui::default_palette());

// The top-level window. Create it after the QApplication, on the GUI thread.
//
// Effects: a call runs at once on the GUI thread and its message is handled
// before any other, so the window waits for it as if update had made it; a
// task runs on a thread of its own and its message is handled when it
// arrives (never once the window is gone); focus moves happen after the new
// view is on screen.
class Window {
 public:
  // `start` is performed once the window is shown (the start state's reads
  // and its focus move). Background tasks keep `services` alive while they run.
  Window(Program program, std::shared_ptr<const ui::Services> services,
         ui::Effect start = ui::Effect::none(), ui::Palette palette = ui::default_palette());
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // Shows the window at 1024 × 768, centred on the primary screen, then
  // performs the start effect.
  void show();

  // Handles one message as if a widget had sent it: update, the effects,
  // re-render. A message sent while one is handled waits its turn.
  void dispatch(ui::Message message);

  QWidget& widget();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace nimbrel::installer::runtime
