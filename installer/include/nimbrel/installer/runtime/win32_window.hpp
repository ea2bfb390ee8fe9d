// The window on Windows, on the system's own controls: renders the view tree
// by reconciling it with the controls on screen, turns user actions into
// messages, runs update on the window's thread and performs the effects
// update returns with the services it was given. The same contract as the
// Qt window (window.hpp), which the Linux build uses.
#pragma once

#include <windows.h>

#include <memory>
#include <string_view>

#include "nimbrel/installer/runtime/program.hpp"
#include "nimbrel/installer/ui/effect.hpp"
#include "nimbrel/installer/ui/message.hpp"
#include "nimbrel/installer/ui/services.hpp"
#include "nimbrel/installer/ui/theme.hpp"

namespace nimbrel::installer::runtime {

// The top-level window, with a taskbar entry. Create it on the thread that
// runs its messages (run() or process()).
//
// Effects: a call runs at once on the window's thread and its message is
// handled before any other; a task runs on a thread of its own and its
// message is posted to the window's thread (and dropped once the window is
// gone); focus moves happen after the new view is on screen.
class Window {
 public:
  // `start` is performed once the window is shown. Background tasks keep
  // `services` alive while they run.
  Window(Program program, std::shared_ptr<const ui::Services> services,
         ui::Effect start = ui::Effect::none(), ui::Palette palette = ui::default_palette());
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // Shows the window with a client area of 1024 × 768 at the monitor's scale,
  // centred on the primary monitor's work area, then performs the start effect.
  void show();

  // Handles one message as if a control had sent it: update, the effects,
  // re-render. A message sent while one is handled waits its turn.
  void dispatch(ui::Message message);

  // Runs the message loop until the window is closed; the exit code.
  int run();

  // Handles one message taken from the thread's queue as run() does: Tab and
  // every other key press go to the key subscription first, then the
  // dialog keys (Enter on a button, Space), then the window procedures.
  void process(MSG& message);

  // False once the window was closed.
  bool is_open() const;
  HWND hwnd() const;

  // The control whose accessible name is `name` (an input's placeholder, a
  // button's label, a text's content); nullptr when none shows it.
  HWND find_control(std::string_view name) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace nimbrel::installer::runtime
