// The service-manager port: the nine calls of the Windows service control
// manager that the back-end uses, plus the system's text for an error code.
// The Win32 adapter talks to the real manager; the simulated one lets the
// wizard run on a development machine without Windows.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace nimbrel::windows {

// A Win32 system error code (GetLastError).
using SystemError = std::uint32_t;

template <class T>
using PortResult = std::expected<T, SystemError>;

// An open connection to the manager or an open service; meaningful only to
// the port that returned it.
struct Handle {
  std::uintptr_t value = 0;
  friend bool operator==(Handle, Handle) = default;
};

// The numeric values of the Win32 constants, spelled out so that the logic
// and the simulated manager build without <windows.h>. The Win32 adapter
// checks them against the system headers.
namespace access {
inline constexpr std::uint32_t kScManagerConnect = 0x0001;
inline constexpr std::uint32_t kScManagerCreateService = 0x0002;
inline constexpr std::uint32_t kServiceQueryConfig = 0x0001;
inline constexpr std::uint32_t kServiceChangeConfig = 0x0002;
inline constexpr std::uint32_t kServiceQueryStatus = 0x0004;
inline constexpr std::uint32_t kServiceStart = 0x0010;
inline constexpr std::uint32_t kServiceStop = 0x0020;
inline constexpr std::uint32_t kDelete = 0x00010000;
}  // namespace access

inline constexpr std::uint32_t kServiceWin32OwnProcess = 0x00000010;
inline constexpr std::uint32_t kServiceAutoStart = 0x00000002;
inline constexpr std::uint32_t kServiceDemandStart = 0x00000003;
inline constexpr std::uint32_t kServiceErrorNormal = 0x00000001;

// dwCurrentState values.
namespace state {
inline constexpr std::uint32_t kStopped = 1;
inline constexpr std::uint32_t kStartPending = 2;
inline constexpr std::uint32_t kStopPending = 3;
inline constexpr std::uint32_t kRunning = 4;
inline constexpr std::uint32_t kContinuePending = 5;
inline constexpr std::uint32_t kPausePending = 6;
inline constexpr std::uint32_t kPaused = 7;
}  // namespace state

// The system error codes the back-end and the simulated manager speak.
namespace error {
inline constexpr SystemError kFileNotFound = 2;
inline constexpr SystemError kAccessDenied = 5;
inline constexpr SystemError kInvalidHandle = 6;
inline constexpr SystemError kInvalidParameter = 87;
inline constexpr SystemError kInvalidName = 123;
inline constexpr SystemError kBadExeFormat = 193;
inline constexpr SystemError kServiceRequestTimeout = 1053;
inline constexpr SystemError kServiceAlreadyRunning = 1056;
inline constexpr SystemError kServiceDoesNotExist = 1060;
inline constexpr SystemError kServiceCannotAcceptCtrl = 1061;
inline constexpr SystemError kServiceNotActive = 1062;
inline constexpr SystemError kDatabaseDoesNotExist = 1065;
inline constexpr SystemError kServiceMarkedForDelete = 1072;
inline constexpr SystemError kServiceExists = 1073;
inline constexpr SystemError kDuplicateServiceName = 1078;
}  // namespace error

// What CreateServiceW is given. The account is always LocalSystem; there is
// no load order group, tag or dependency.
struct ServiceEntry {
  std::string name{};          // UTF-8
  std::string display_name{};  // UTF-8
  std::uint32_t service_type = kServiceWin32OwnProcess;
  std::uint32_t start_type = kServiceAutoStart;
  std::uint32_t error_control = kServiceErrorNormal;
  std::string command_line{};  // UTF-8, already quoted
};

class ServiceManagerPort {
 public:
  virtual ~ServiceManagerPort() = default;

  // OpenSCManagerW on the local computer's active database.
  virtual PortResult<Handle> open_manager(std::uint32_t desired_access) = 0;
  virtual PortResult<Handle> open_service(Handle manager, std::string_view name,
                                          std::uint32_t desired_access) = 0;
  virtual PortResult<Handle> create_service(Handle manager, const ServiceEntry& entry,
                                            std::uint32_t desired_access) = 0;
  // ChangeServiceConfig2W with SERVICE_CONFIG_DESCRIPTION.
  virtual PortResult<void> set_description(Handle service, std::string_view description) = 0;
  virtual PortResult<void> start_service(Handle service,
                                         std::span<const std::string> arguments) = 0;
  // ControlService with SERVICE_CONTROL_STOP.
  virtual PortResult<void> control_stop(Handle service) = 0;
  // QueryServiceStatusEx: the service's dwCurrentState.
  virtual PortResult<std::uint32_t> query_status(Handle service) = 0;
  virtual PortResult<void> delete_service(Handle service) = 0;
  virtual void close(Handle handle) = 0;

  // The system's own one-line message for an error code (FormatMessageW).
  virtual std::string system_message(SystemError code) = 0;
};

}  // namespace nimbrel::windows
