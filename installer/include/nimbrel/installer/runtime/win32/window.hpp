// The window on Windows, on the system's own controls. The contract is
// Window's (runtime/window.hpp); this adds what only Win32 has.
#pragma once

#include <windows.h>

#include <memory>
#include <string_view>

#include "nimbrel/installer/runtime/window.hpp"

namespace nimbrel::installer::runtime {

// A top-level window, with a taskbar entry. Create it on the thread that
// runs its messages (run() or process()).
class Win32Window final : public Window {
 public:
  Win32Window(Program program, std::shared_ptr<const ui::Services> services,
              ui::Effect start = ui::Effect::none(), ui::Palette palette = ui::default_palette());
  ~Win32Window() override;
  Win32Window(const Win32Window&) = delete;
  Win32Window& operator=(const Win32Window&) = delete;

  void show() override;
  void dispatch(ui::Message message) override;
  int run() override;
  bool is_open() const override;

  // Handles one message taken from the thread's queue as run() does: Tab and
  // every other key press go to the key subscription first, then the
  // dialog keys (Enter on a button, Space), then the window procedures.
  void process(MSG& message);

  HWND hwnd() const;

  // The control whose accessible name is `name` (an input's placeholder, a
  // button's label, a text's content); nullptr when none shows it.
  HWND find_control(std::string_view name) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace nimbrel::installer::runtime
