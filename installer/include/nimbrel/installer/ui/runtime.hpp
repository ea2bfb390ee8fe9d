// The only code that touches Qt widgets: renders a view tree by reconciling it
// with the widgets on screen, turns user actions into messages, runs update
// on the GUI thread and each background task on its own thread.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "nimbrel/installer/ui/command.hpp"
#include "nimbrel/installer/ui/element.hpp"
#include "nimbrel/installer/ui/installer.hpp"
#include "nimbrel/installer/ui/message.hpp"
#include "nimbrel/installer/ui/theme.hpp"

class QApplication;
class QWidget;

namespace nimbrel::installer::ui {

// What the runtime drives: any state behind these four functions.
struct Program {
  std::function<Command(Message)> update;
  std::function<Element()> view;
  std::function<std::string()> title;
  std::function<std::optional<Message>(const KeyPress&)> subscription;
};

// The program of the installer window over `state`, which must outlive it.
Program installer_program(Installer& state);

inline constexpr int kWindowWidth = 1024;
inline constexpr int kWindowHeight = 768;

// The application-wide look: the palette's colours and the default text size.
void apply_theme(QApplication& app, const Palette& palette = default_palette());

// The top-level window. Create it after the QApplication, on the GUI thread.
class Window {
 public:
  // `start` runs once the window is shown (the start state's focus move).
  Window(Program program, Command start = Command::none(), Palette palette = default_palette());
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // Shows the window at 1024 × 768, centred on the primary screen, then
  // runs the start command.
  void show();

  // Handles one message as if a widget had sent it: update, re-render, run
  // the returned command. Messages sent while one is handled wait their turn.
  void dispatch(Message message);

  QWidget& widget();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Runs `work` on a thread of its own and never cancels it: no pool limit can
// hold it back. The window's background tasks run this way.
void run_in_background(std::function<void()> work);

// How many pieces of work given to run_in_background have not finished. The
// program's end asks it: what runs after main returns must not pull shared
// state (TLS among it) away from work still using it.
std::size_t background_work_running();

// Routes Qt's own log messages into the log with the target "qt" or their
// category. While `toolkit_starting` is set, a fatal Qt message (no display,
// no usable platform plugin) is reported as "Error: <reason>" on standard
// error and ends the process with exit code 1 instead of an abort.
void install_qt_log_bridge();
void set_toolkit_starting(bool starting);

}  // namespace nimbrel::installer::ui
