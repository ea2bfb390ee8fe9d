#include <QApplication>
#include <iostream>

#include "nimbrel/installer/runtime/qt/qt_log.hpp"
#include "nimbrel/installer/runtime/qt/window.hpp"
#include "nimbrel/installer/ui/installer.hpp"
#include "run_window.hpp"
#include "test_hooks.hpp"

namespace nimbrel::installer {

void route_toolkit_log() {
  runtime::install_qt_log_bridge();
}

int run_window(const BackendSettings& backend) {
  // No command-line arguments are read, Qt's own options included.
  static int qt_argc = 1;
  static char program_name[] = "nimbrel-installer";
  static char* qt_argv[] = {program_name, nullptr};

  // Qt ends the process from inside QApplication when it has no display or
  // no usable platform plugin; the bridge turns that into "Error: ..." and
  // exit code 1.
  runtime::set_toolkit_starting(true);
  QApplication app(qt_argc, qt_argv);
  runtime::set_toolkit_starting(false);
  runtime::apply_theme(app);

  auto [state, start] = ui::Installer::create();
  const std::unique_ptr<runtime::Window> window = runtime::make_window(
      runtime::installer_program(state), make_services(backend), std::move(start));
  attach_test_hooks(*window);
  window->show();

  const int result = window->run();
  if (result != 0) {
    std::cerr << "Error: the event loop ended with code " << result << "\n";
    return 1;
  }
  return 0;
}

}  // namespace nimbrel::installer
