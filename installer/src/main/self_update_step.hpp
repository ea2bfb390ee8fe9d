// Start-up's self-update: before the window opens, the installer replaces
// itself by a newer signed build from the release store and restarts into it.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "nimbrel/common/self_update.hpp"

namespace nimbrel::installer {

inline constexpr std::string_view kUpdateProduct = "installer";
inline constexpr std::string_view kUpdatePlatform = "windows";

enum class AfterUpdate : std::uint8_t {
  OpenWindow,  // no newer build, or the update failed (logged)
  Exit,        // the updated installer was started; end with exit code 0
};

// Logs "Checking for installer updates" and runs the update, which tells
// `reporter` what it does (the program passes the console). A failure is
// logged as "Failed to update installer: " + its text and the running build
// goes on. After a replacement it logs "ui updated, restarting installer"
// and starts the replaced program (`settings.executable`, by default the
// running one); when that path is unknown or the start fails the process
// ends as a fatal error ("could not get current exe path",
// "Failed to restart installer").
AfterUpdate update_installer(common::UpdateReporter& reporter,
                             const common::UpdateSettings& settings = {});

}  // namespace nimbrel::installer
