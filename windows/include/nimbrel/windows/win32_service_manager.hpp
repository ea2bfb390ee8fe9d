// The service-manager port over advapi32, for the Windows build.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "nimbrel/common/wide_text.hpp"
#include "nimbrel/windows/service_manager.hpp"

namespace nimbrel::windows {

// Declares no data members or constructors, so it is built by default. Each connection or service
// it opens exists for the caller only as the returned Handle, which the installer hands back to
// close.
class Win32ServiceManager final : public ServiceManagerPort {
 public:
  PortResult<Handle> open_manager(std::uint32_t desired_access) override;
  PortResult<Handle> open_service(Handle manager, std::string_view name,
                                  std::uint32_t desired_access) override;
  PortResult<Handle> create_service(Handle manager, const ServiceEntry& entry,
                                    std::uint32_t desired_access) override;
  PortResult<void> set_description(Handle service, std::string_view description) override;
  PortResult<void> start_service(Handle service, std::span<const std::string> arguments) override;
  PortResult<void> control_stop(Handle service) override;
  PortResult<std::uint32_t> query_status(Handle service) override;
  PortResult<void> delete_service(Handle service) override;
  void close(Handle handle) override;
  // Returns the system text as a UTF-8 string. status() places it before the numeric code in its
  // error line.
  std::string system_message(SystemError code) override;
};

// UTF-8 to UTF-16 and back, as the wide-character calls need.
using common::to_utf8;
using common::to_wide;

}  // namespace nimbrel::windows
