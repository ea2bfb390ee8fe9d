#include "nimbrel/windows/win32_service_manager.hpp"
#include "service_port.hpp"

namespace nimbrel::installer {

std::shared_ptr<windows::ServiceManagerPort> make_service_manager(const std::filesystem::path&) {
  return std::make_shared<windows::Win32ServiceManager>();
}

// The service manager starts any downloaded executable as it is.
std::expected<std::filesystem::path, std::string> make_runnable(
    std::expected<std::filesystem::path, std::string> downloaded) {
  return downloaded;
}

}  // namespace nimbrel::installer
