// What a window drives, whichever toolkit draws it: the program behind the
// four functions of the message loop.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "nimbrel/installer/ui/effect.hpp"
#include "nimbrel/installer/ui/element.hpp"
#include "nimbrel/installer/ui/installer.hpp"
#include "nimbrel/installer/ui/message.hpp"

namespace nimbrel::installer::runtime {

// Any state behind these four functions.
struct Program {
  std::function<ui::Effect(ui::Message)> update;
  std::function<ui::Element()> view;
  std::function<std::string()> title;
  std::function<std::optional<ui::Message>(const ui::KeyPress&)> subscription;
};

// The program of the installer window over `state`, which must outlive it.
Program installer_program(ui::Installer& state);

// The window's client area at a scale factor of 1.0.
inline constexpr int kWindowWidth = 1024;
inline constexpr int kWindowHeight = 768;

}  // namespace nimbrel::installer::runtime
