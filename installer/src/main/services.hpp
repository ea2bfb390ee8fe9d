// What the window is given to reach the configuration, the cloud and the
// service back-end in the shipped program.
#pragma once

#include <filesystem>
#include <memory>

#include "nimbrel/common/installer_base.hpp"
#include "nimbrel/installer/ui/services.hpp"

namespace nimbrel::installer {

// The service back-end of this platform, over the product folder.
std::shared_ptr<common::NimbrelInstallerBase> make_backend(
    const std::filesystem::path& product_dir);

// Every operation the window uses, bound to the product folder.
std::shared_ptr<const ui::Services> make_services(const std::filesystem::path& product_dir);

}  // namespace nimbrel::installer
