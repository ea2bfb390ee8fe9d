// What the back-end gets from each system: the service manager it drives
// and the step that makes a downloaded service executable ready to start.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "nimbrel/windows/service_manager.hpp"

namespace nimbrel::installer {

// Windows: the system's service manager. Elsewhere: the simulated one, kept
// in the product folder.
std::shared_ptr<windows::ServiceManagerPort> make_service_manager(
    const std::filesystem::path& product_dir);

// The downloaded executable, made startable by that service manager.
std::expected<std::filesystem::path, std::string> make_runnable(
    std::expected<std::filesystem::path, std::string> downloaded);

}  // namespace nimbrel::installer
