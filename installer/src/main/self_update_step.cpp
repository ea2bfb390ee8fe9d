#include "self_update_step.hpp"

#include <string>
#include <utility>

#include "nimbrel/common/build_config.hpp"
#include "nimbrel/common/log.hpp"
#include "nimbrel/common/logging/panic.hpp"

namespace nimbrel::installer {

AfterUpdate update_installer(common::UpdateReporter& reporter,
                             const common::UpdateSettings& settings) {
  // Taken before the update: once the file has been replaced, the system
  // names the running program's old, removed file instead.
  const std::expected<std::filesystem::path, std::string> executable =
      settings.executable ? std::expected<std::filesystem::path, std::string>(*settings.executable)
                          : common::current_executable();

  log::info(log::targets::kInstaller, "Checking for installer updates");
  auto updated =
      common::update(build::kInstallerVersion, kUpdateProduct, kUpdatePlatform, reporter, settings);
  if (!updated) {
    log::error(log::targets::kInstaller,
               "Failed to update installer: " + updated.error().display());
    return AfterUpdate::OpenWindow;
  }
  if (!*updated) return AfterUpdate::OpenWindow;

  log::info(log::targets::kInstaller, "ui updated, restarting installer");
  if (!executable) common::panic("could not get current exe path: " + executable.error());
  // The placed build, still held, rather than whatever is at the path now.
  if (auto started = common::start_detached(std::move(**updated)); !started) {
    common::panic("Failed to restart installer: " + started.error());
  }
  return AfterUpdate::Exit;
}

}  // namespace nimbrel::installer
