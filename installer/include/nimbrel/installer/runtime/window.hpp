// The window, whatever draws it: renders the program's view tree, turns
// what the user does into messages, runs update on the window's thread and
// performs the effects update returns with the services it was given. Each
// toolkit's window implements it (qt/window.hpp on Linux, win32/window.hpp
// on Windows), on the toolkit-free runtime beside this header.
//
// Effects: a call runs at once on the window's thread and its message is
// handled before any other, so the window waits for it as if update had
// made it; a task runs on a thread of its own and its message is handled
// when it arrives on the window's thread (never once the window is gone);
// focus moves happen after the new view is on screen.
#pragma once

#include <memory>

#include "nimbrel/installer/runtime/program.hpp"
#include "nimbrel/installer/ui/effect.hpp"
#include "nimbrel/installer/ui/message.hpp"
#include "nimbrel/installer/ui/services.hpp"
#include "nimbrel/installer/ui/theme.hpp"

namespace nimbrel::installer::runtime {

class Window {
 public:
  virtual ~Window() = default;

  // Shows the window with a client area of 1024 × 768 (at the monitor's
  // scale), centred on the primary screen's work area, then performs the
  // start effect.
  virtual void show() = 0;

  // Handles one message as if a widget had sent it: update, the effects,
  // re-render. A message sent while one is handled waits its turn.
  virtual void dispatch(ui::Message message) = 0;

  // Runs the toolkit's event loop until the window is closed; its exit code.
  virtual int run() = 0;

  // False once the window was closed, or when it could not be made.
  virtual bool is_open() const = 0;
};

// The window of the toolkit this program is built with. Make it on the
// thread that runs its messages, after the toolkit's start (the Qt
// application). `start` is performed once the window is shown; background
// tasks keep `services` alive while they run.
std::unique_ptr<Window> make_window(Program program, std::shared_ptr<const ui::Services> services,
                                    ui::Effect start = ui::Effect::none(),
                                    ui::Palette palette = ui::default_palette());

}  // namespace nimbrel::installer::runtime
