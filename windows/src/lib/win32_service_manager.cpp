/*
 * Adapts the Windows Service Control Manager API to the port's portable types. Each method
 * converts UTF-8 text to wide strings, makes one Win32 service call, and turns a null handle or a
 * FALSE result into a SystemError that carries GetLastError's code. Handles cross the port as
 * integers inside Handle and are cast back to SC_HANDLE on every call. A caller opens the manager,
 * opens or creates a service through that manager handle, acts on the service handle, and releases
 * each handle with close. The static_asserts tie the port's numeric constants to the Windows
 * headers, so rights, start types and states pass through unconverted.
 */
#include "nimbrel/windows/win32_service_manager.hpp"

#include <windows.h>

#include <vector>

namespace nimbrel::windows {

// The port declares these numbers without including windows.h, so any difference from the Windows
// values stops the build here instead of sending wrong rights or states to the system.
static_assert(access::kScManagerConnect == SC_MANAGER_CONNECT);
static_assert(access::kScManagerCreateService == SC_MANAGER_CREATE_SERVICE);
static_assert(access::kServiceQueryConfig == SERVICE_QUERY_CONFIG);
static_assert(access::kServiceChangeConfig == SERVICE_CHANGE_CONFIG);
static_assert(access::kServiceQueryStatus == SERVICE_QUERY_STATUS);
static_assert(access::kServiceStart == SERVICE_START);
static_assert(access::kServiceStop == SERVICE_STOP);
static_assert(access::kDelete == DELETE);
static_assert(kServiceWin32OwnProcess == SERVICE_WIN32_OWN_PROCESS);
static_assert(kServiceAutoStart == SERVICE_AUTO_START);
static_assert(kServiceDemandStart == SERVICE_DEMAND_START);
static_assert(kServiceErrorNormal == SERVICE_ERROR_NORMAL);
static_assert(state::kStopped == SERVICE_STOPPED && state::kRunning == SERVICE_RUNNING &&
              state::kPaused == SERVICE_PAUSED);
static_assert(error::kServiceDoesNotExist == ERROR_SERVICE_DOES_NOT_EXIST);
static_assert(error::kServiceExists == ERROR_SERVICE_EXISTS);
static_assert(error::kServiceMarkedForDelete == ERROR_SERVICE_MARKED_FOR_DELETE);

namespace {

// Handle stores the pointer as an integer so the port header needs no Windows types; wrap performs
// the reverse cast.
SC_HANDLE native(Handle handle) {
  return reinterpret_cast<SC_HANDLE>(handle.value);
}
Handle wrap(SC_HANDLE handle) {
  return Handle{reinterpret_cast<std::uintptr_t>(handle)};
}

// This must run directly after the failing Win32 call, before any other call can overwrite the
// thread's last-error value.
std::unexpected<SystemError> last_error() {
  return std::unexpected(SystemError{GetLastError()});
}

// Open and create calls report failure with a null handle, so the error code is read only in that
// case.
PortResult<Handle> opened(SC_HANDLE handle) {
  if (handle == nullptr) return last_error();
  return wrap(handle);
}

PortResult<void> succeeded(BOOL ok) {
  if (!ok) return last_error();
  return {};
}

}  // namespace

PortResult<Handle> Win32ServiceManager::open_manager(std::uint32_t desired_access) {
  return opened(OpenSCManagerW(nullptr, nullptr, desired_access));
}

PortResult<Handle> Win32ServiceManager::open_service(Handle manager, std::string_view name,
                                                     std::uint32_t desired_access) {
  // c_str points into wide_name, which lives until the call returns.
  const std::wstring wide_name = to_wide(name);
  return opened(OpenServiceW(native(manager), wide_name.c_str(), desired_access));
}

PortResult<Handle> Win32ServiceManager::create_service(Handle manager, const ServiceEntry& entry,
                                                       std::uint32_t desired_access) {
  // Every wide string is kept in a named local so that its pointer stays valid for the whole
  // CreateServiceW call.
  const std::wstring name = to_wide(entry.name);
  const std::wstring display_name = to_wide(entry.display_name);
  const std::wstring command_line = to_wide(entry.command_line);
  // No group, tag, dependencies; a null account means LocalSystem.
  return opened(CreateServiceW(native(manager), name.c_str(), display_name.c_str(), desired_access,
                               entry.service_type, entry.start_type, entry.error_control,
                               command_line.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
}

PortResult<void> Win32ServiceManager::set_description(Handle service,
                                                      std::string_view description) {
  std::wstring text = to_wide(description);
  // SERVICE_DESCRIPTIONW holds a non-const pointer, so the text lives in a mutable wstring and
  // data() is passed instead of c_str().
  SERVICE_DESCRIPTIONW info{text.data()};
  return succeeded(ChangeServiceConfig2W(native(service), SERVICE_CONFIG_DESCRIPTION, &info));
}

PortResult<void> Win32ServiceManager::start_service(Handle service,
                                                    std::span<const std::string> arguments) {
  // The pointers are collected only after every string is in place, so growth of wide cannot move
  // short strings and leave stale pointers behind.
  std::vector<std::wstring> wide;
  wide.reserve(arguments.size());
  for (const auto& argument : arguments) wide.push_back(to_wide(argument));
  std::vector<LPCWSTR> pointers;
  for (const auto& argument : wide) pointers.push_back(argument.c_str());
  // An empty span passes a count of 0 and a null array instead of a pointer to an empty vector.
  return succeeded(StartServiceW(native(service), static_cast<DWORD>(pointers.size()),
                                 pointers.empty() ? nullptr : pointers.data()));
}

PortResult<void> Win32ServiceManager::control_stop(Handle service) {
  // ControlService requires a status buffer, but its contents are discarded; callers read the
  // state afterwards through query_status.
  SERVICE_STATUS status{};
  return succeeded(ControlService(native(service), SERVICE_CONTROL_STOP, &status));
}

// Only dwCurrentState is returned; callers compare it with the state constants checked above.
PortResult<std::uint32_t> Win32ServiceManager::query_status(Handle service) {
  SERVICE_STATUS_PROCESS status{};
  DWORD needed = 0;
  if (!QueryServiceStatusEx(native(service), SC_STATUS_PROCESS_INFO,
                            reinterpret_cast<LPBYTE>(&status), sizeof status, &needed)) {
    return last_error();
  }
  return std::uint32_t{status.dwCurrentState};
}

PortResult<void> Win32ServiceManager::delete_service(Handle service) {
  return succeeded(DeleteService(native(service)));
}

// The result of CloseServiceHandle is not checked, so close never reports a failure.
void Win32ServiceManager::close(Handle handle) {
  CloseServiceHandle(native(handle));
}

std::string Win32ServiceManager::system_message(SystemError code) {
  wchar_t buffer[1024];
  DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                code, 0, buffer, static_cast<DWORD>(std::size(buffer)), nullptr);
  // Any failure of FormatMessageW, such as an unknown code, yields the fallback text with the
  // decimal code.
  if (length == 0) return "Unknown error " + std::to_string(code);
  // The system ends its messages with a line break; the screen shows one line.
  while (length > 0 && (buffer[length - 1] == L'\r' || buffer[length - 1] == L'\n' ||
                        buffer[length - 1] == L' ')) {
    --length;
  }
  return to_utf8(std::wstring_view(buffer, length));
}

}  // namespace nimbrel::windows
