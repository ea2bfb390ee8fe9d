#include "self_update_step.hpp"

#include <string>

#include "nimbrel/common/build_config.hpp"
#include "nimbrel/common/log.hpp"
#include "nimbrel/common/logging/panic.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

extern char** environ;
#endif

namespace nimbrel::installer {

std::expected<long, std::string> start_detached(const std::filesystem::path& executable) {
#ifdef _WIN32
  // The application name alone, quoted, as the command line: no arguments.
  std::wstring command_line = L"\"" + executable.wstring() + L"\"";
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE null_device = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   &inherit, OPEN_EXISTING, 0, nullptr);
  if (null_device == INVALID_HANDLE_VALUE) {
    return std::unexpected(std::system_category().message(static_cast<int>(GetLastError())));
  }
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = null_device;
  startup.hStdError = null_device;
  PROCESS_INFORMATION process{};
  const BOOL started = CreateProcessW(executable.c_str(), command_line.data(), nullptr, nullptr,
                                      TRUE, 0, nullptr, nullptr, &startup, &process);
  const DWORD error = GetLastError();
  CloseHandle(null_device);
  if (!started) return std::unexpected(std::system_category().message(static_cast<int>(error)));
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return 0L;
#else
  posix_spawn_file_actions_t actions;
  if (const int error = posix_spawn_file_actions_init(&actions); error != 0) {
    return std::unexpected(std::generic_category().message(error));
  }
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::string program = executable.string();
  char* argv[] = {program.data(), nullptr};
  pid_t pid = 0;
  const int error = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) return std::unexpected(std::generic_category().message(error));
  return static_cast<long>(pid);
#endif
}

AfterUpdate update_installer(const common::UpdateSettings& settings) {
  // Taken before the update: once the file has been replaced, the system
  // names the running program's old, removed file instead.
  const std::expected<std::filesystem::path, std::string> executable =
      settings.executable ? std::expected<std::filesystem::path, std::string>(*settings.executable)
                          : common::current_executable();

  log::info(log::targets::installer, "Checking for installer updates");
  const auto updated =
      common::update(build::installer_version, kUpdateProduct, kUpdatePlatform, settings);
  if (!updated) {
    log::error(log::targets::installer, "Failed to update installer: " + updated.error().display());
    return AfterUpdate::OpenWindow;
  }
  if (!*updated) return AfterUpdate::OpenWindow;

  log::info(log::targets::installer, "ui updated, restarting installer");
  if (!executable) common::panic("could not get current exe path: " + executable.error());
  if (auto started = start_detached(*executable); !started) {
    common::panic("Failed to restart installer: " + started.error());
  }
  return AfterUpdate::Exit;
}

}  // namespace nimbrel::installer
