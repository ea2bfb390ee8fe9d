// The installer's entry point: the log first, then the self-update, then the
// window until it is closed.
//
// Exit codes: 0 when the window was closed (or a restart into an updated
// build was started), 1 when the GUI toolkit could not start, 101 when a
// start-up step without an error path failed. Closing the window ends the
// program even while background tasks are still at work.
#include <QApplication>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <system_error>

#include "nimbrel/common/build_config.hpp"
#include "nimbrel/common/config.hpp"
#include "nimbrel/common/log.hpp"
#include "nimbrel/common/logging/panic.hpp"
#include "nimbrel/common/logging/setup.hpp"
#include "nimbrel/installer/runtime/background.hpp"
#include "nimbrel/installer/runtime/qt_log.hpp"
#include "nimbrel/installer/runtime/window.hpp"
#include "nimbrel/installer/ui/installer.hpp"
#include "self_update_step.hpp"
#include "services.hpp"
#include "test_hooks.hpp"

namespace {

namespace common = nimbrel::common;
namespace logging = nimbrel::common::logging;
namespace runtime = nimbrel::installer::runtime;
namespace ui = nimbrel::installer::ui;

int run_window(const nimbrel::installer::BackendSettings& backend) {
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
  runtime::Window window(runtime::installer_program(state),
                         nimbrel::installer::make_services(backend), std::move(start));
  nimbrel::installer::attach_test_hooks(window);
  window.show();

  const int result = app.exec();
  if (result != 0) {
    std::cerr << "Error: the event loop ended with code " << result << "\n";
    return 1;
  }
  return 0;
}

}  // namespace

int main() {
  const nimbrel::installer::BackendSettings backend = nimbrel::installer::backend_settings();
  const std::filesystem::path& product_dir = backend.product_dir;

  const std::filesystem::path log_dir = common::get_data_dir(product_dir) / "logs" / "installer";
  std::error_code error;
  std::filesystem::create_directories(log_dir, error);
  if (error) common::fatal_before_logging("log dir to be created: " + error.message());

  auto opened = logging::open_log_writer(log_dir);
  if (!opened) common::fatal_before_logging("Failed to open the log file: " + opened.error());
  // Lives until main returns: releasing it writes what is still queued.
  logging::WriterGuard guard = std::move(opened->guard);

  auto filter = logging::parse_filter(logging::filter_env_value());
  if (!filter) common::fatal_before_logging("Invalid log filter: " + filter.error());
  const logging::Colour colour = logging::colour_from_env();
  if (auto installed = logging::install(opened->writer, *std::move(filter), colour); !installed) {
    common::fatal_before_logging("Failed to install the log subscriber: " + installed.error());
  }
  runtime::install_qt_log_bridge();
  common::install_fatal_handler();

  common::UpdateSettings update_settings;
  update_settings.store = backend.store;
  update_settings.public_key_base64 = backend.public_key_base64;
  update_settings.staging_root = common::get_data_dir(product_dir);
  common::ConsoleReporter console;
  if (nimbrel::installer::update_installer(console, update_settings) ==
      nimbrel::installer::AfterUpdate::Exit) {
    // The new build opens the window; returning releases the log guard,
    // which writes what is still queued.
    return 0;
  }

  nimbrel::log::info(
      nimbrel::log::targets::kInstaller,
      "Starting Quorvane Nimbrel ui " + std::string(nimbrel::build::kInstallerVersion));
  const int exit_code = run_window(backend);
  if (runtime::background_work_running() > 0) {
    // A background task is never cancelled and may be inside the HTTP client
    // or TLS right now. What runs after main returns (static destructors,
    // OpenSSL's exit handler) would free that state under it and crash the
    // process on its way out, so the log is written out here and the
    // process ends without them.
    guard.release();
    std::fflush(nullptr);
    std::_Exit(exit_code);
  }
  return exit_code;
}
