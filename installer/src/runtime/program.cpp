/*
 * Adapts an Installer to Program's callbacks, which hold a reference to it, so the state must
 * outlive the returned Program.
 */
#include "nimbrel/installer/runtime/program.hpp"

namespace nimbrel::installer::runtime {

Program installer_program(ui::Installer& state) {
  return Program{
      .update = [&state](ui::Message message) { return state.update(std::move(message)); },
      .view = [&state] { return state.view(); },
      .title = [&state] { return state.title(); },
      .subscription = [](const ui::KeyPress& key) { return ui::Installer::subscription(key); },
  };
}

}  // namespace nimbrel::installer::runtime
