// The installer's entry point: the log first, then the self-update, then the
// window until it is closed.
//
// Exit codes: 0 when the window was closed (or a restart into an updated
// build was started), 1 when the window could not be shown, 101 when a
// start-up step without an error path failed. Closing the window ends the
// program even while background tasks are still at work.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "dll_search.hpp"
#include "nimbrel/common/build_config.hpp"
#include "nimbrel/common/config.hpp"
#include "nimbrel/common/ignored_environment.hpp"
#include "nimbrel/common/log.hpp"
#include "nimbrel/common/logging/panic.hpp"
#include "nimbrel/common/logging/setup.hpp"
#include "nimbrel/common/product_folder.hpp"
#include "nimbrel/common/tls_library.hpp"
#include "nimbrel/installer/runtime/background.hpp"
#include "run_window.hpp"
#include "self_update_step.hpp"
#include "services.hpp"
#include "test_hooks.hpp"

namespace {

namespace common = nimbrel::common;
namespace logging = nimbrel::common::logging;
namespace runtime = nimbrel::installer::runtime;

// Right after the start line, so that whoever reads a log from a machine sees
// at once that it did not come from a shipped program.
constexpr std::string_view kDevelopmentBuildLine =
    "This is a development build without a release key: it cannot update itself or "
    "install a service archive, and is not for shipping";

}  // namespace

int main() {
  // First: on Windows, no DLL may come from the program's folder from here on.
  nimbrel::installer::load_dlls_from_system_folder_only();
  // The user's own processes can set this program's environment: what it
  // ignores goes before any library reads it, and OpenSSL never reads a
  // configuration file.
  common::remove_ignored_variables();
  common::initialise_tls_library();
  const nimbrel::installer::BackendSettings backend = nimbrel::installer::backend_settings();
  const std::filesystem::path& product_dir = backend.product_dir;

  const std::filesystem::path log_dir = common::get_data_dir(product_dir) / "logs" / "installer";
  if (auto prepared = common::prepare_product_folder(product_dir, log_dir); !prepared) {
    common::fatal_before_logging("log dir to be created: " + prepared.error());
  }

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
  nimbrel::installer::route_toolkit_log();
  common::install_fatal_handler();

  common::UpdateSettings update_settings;
  update_settings.store = backend.store;
  update_settings.public_key_base64 = backend.public_key_base64;
  update_settings.product_dir = product_dir;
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
  if constexpr (nimbrel::build::kDevelopmentBuild) {
    nimbrel::log::warn(nimbrel::log::targets::kInstaller, kDevelopmentBuildLine);
  }
  const int exit_code = nimbrel::installer::run_window(backend);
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
