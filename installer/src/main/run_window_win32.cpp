/*
 * Creates the installer's state and its window, reports a window that could not be created with
 * the system's last error code, then shows the window and runs its message loop, turning any
 * non-zero end of the loop into exit code 1.
 */
#include <windows.h>

#include <iostream>

#include "nimbrel/installer/runtime/window.hpp"
#include "nimbrel/installer/ui/installer.hpp"
#include "run_window.hpp"
#include "test_hooks.hpp"

namespace nimbrel::installer {

// The system's controls report nothing of their own.
void route_toolkit_log() {}

int run_window(const BackendSettings& backend) {
  auto [state, start] = ui::Installer::create();
  const std::unique_ptr<runtime::Window> window = runtime::make_window(
      runtime::installer_program(state), make_services(backend), std::move(start));
  // When creation failed, neither the test hooks nor show are reached.
  if (!window->is_open()) {
    std::cerr << "Error: the window could not be created (error " << GetLastError() << ")\n";
    return 1;
  }
  attach_test_hooks(*window);
  window->show();

  const int result = window->run();
  if (result != 0) {
    std::cerr << "Error: the message loop ended with code " << result << "\n";
    return 1;
  }
  return 0;
}

}  // namespace nimbrel::installer
