#include "nimbrel/common/running_executable.hpp"

#include <system_error>

#include "executable_swap.hpp"
#include "nimbrel/common/errno_text.hpp"

#ifdef _WIN32
#include <windows.h>

#include <atomic>
#include <vector>
#else
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

extern char** environ;
#endif

namespace nimbrel::common {
#ifdef _WIN32
namespace {

std::string last_error_text() {
  return std::system_category().message(static_cast<int>(GetLastError()));
}

class Handle {
 public:
  explicit Handle(HANDLE handle) : handle_(handle) {}
  ~Handle() {
    if (valid()) CloseHandle(handle_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return handle_; }
  // Closes now; false when the close failed (written data may be lost).
  bool close() {
    const bool closed = CloseHandle(handle_) != 0;
    handle_ = INVALID_HANDLE_VALUE;
    return closed;
  }

 private:
  HANDLE handle_;
};

// Creates a file under a name that did not exist: "." + the target's name +
// ".new-" + a process-unique number, tried again with the next number when
// the name is taken.
std::expected<std::pair<std::filesystem::path, HANDLE>, std::string> create_fresh_beside(
    const std::filesystem::path& target) {
  static std::atomic<unsigned> next_number{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::filesystem::path name = target.parent_path();
    name /= L"." + target.filename().wstring() + L".new-" + std::to_wstring(GetCurrentProcessId()) +
            L"-" + std::to_wstring(next_number++);
    HANDLE file = CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) return std::pair{name, file};
    const DWORD error = GetLastError();
    if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) {
      return std::unexpected("cannot create " + name.string() + ": " +
                             std::system_category().message(static_cast<int>(error)));
    }
  }
  return std::unexpected("cannot create a fresh file beside " + target.string());
}

}  // namespace

std::expected<std::filesystem::path, std::string> stage_beside(
    const std::filesystem::path& target, const std::filesystem::path& replacement) {
  Handle in(CreateFileW(replacement.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                        FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!in.valid()) {
    return std::unexpected("cannot open " + replacement.string() + ": " + last_error_text());
  }
  auto created = create_fresh_beside(target);
  if (!created) return std::unexpected(created.error());
  const auto& [staged, handle] = *created;
  Handle out(handle);
  auto abandon = [&](const std::string& what) {
    std::string text = what + ": " + last_error_text();
    if (out.valid()) out.close();
    DeleteFileW(staged.c_str());
    return std::unexpected(std::move(text));
  };
  std::vector<char> buffer(1 << 16);
  while (true) {
    DWORD read = 0;
    if (!ReadFile(in.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &read, nullptr)) {
      return abandon("cannot read " + replacement.string());
    }
    if (read == 0) break;
    DWORD written = 0;
    if (!WriteFile(out.get(), buffer.data(), read, &written, nullptr) || written != read) {
      return abandon("cannot write " + staged.string());
    }
  }
  if (!FlushFileBuffers(out.get())) return abandon("cannot write " + staged.string());
  if (!out.close()) return abandon("cannot write " + staged.string());
  return staged;
}

std::expected<void, std::string> swap_into_place(const std::filesystem::path& target,
                                                 const std::filesystem::path& staged,
                                                 const std::filesystem::path& aside) {
  // The build moved aside by the previous update; it cannot be removed while
  // it still runs, and then the move below fails.
  DeleteFileW(aside.c_str());
  if (!MoveFileExW(target.c_str(), aside.c_str(), MOVEFILE_WRITE_THROUGH)) {
    std::string text = "cannot move the running executable aside: " + last_error_text();
    DeleteFileW(staged.c_str());
    return std::unexpected(std::move(text));
  }
  if (!MoveFileExW(staged.c_str(), target.c_str(), MOVEFILE_WRITE_THROUGH)) {
    std::string text = "cannot put the new executable in place: " + last_error_text();
    if (!MoveFileExW(aside.c_str(), target.c_str(), MOVEFILE_WRITE_THROUGH)) {
      text += "; the running executable stays at " + aside.string() + ": " + last_error_text();
    }
    DeleteFileW(staged.c_str());
    return std::unexpected(std::move(text));
  }
  return {};
}
#endif

std::expected<std::filesystem::path, std::string> current_executable() {
#ifdef _WIN32
  std::wstring buffer(32768, L'\0');
  DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
  if (length == 0 || length >= buffer.size())
    return std::unexpected(std::string("GetModuleFileNameW failed"));
  buffer.resize(length);
  return std::filesystem::path(buffer);
#else
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::unexpected(error.message());
  return path;
#endif
}

std::expected<void, std::string> replace_executable(const std::filesystem::path& executable,
                                                    const std::filesystem::path& replacement) {
#ifdef _WIN32
  // A folder would be moved aside like a program and the new build put in
  // its place; it is refused instead, as renaming onto it is on POSIX.
  const DWORD attributes = GetFileAttributesW(executable.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return std::unexpected("cannot replace " + executable.string() + ": " +
                           std::system_category().message(ERROR_ACCESS_DENIED));
  }
  std::filesystem::path aside = executable;
  aside += ".old";
  const auto staged = stage_beside(executable, replacement);
  if (!staged) return std::unexpected("cannot put the new executable in place: " + staged.error());
  return swap_into_place(executable, *staged, aside);
#else
  struct stat current {};
  mode_t mode = 0755;
  if (::stat(executable.c_str(), &current) == 0) mode = current.st_mode & 07777;

  // Staged in the executable's own folder: rename is atomic only within one
  // file system, and the temporary folder may lie on another.
  std::string staging =
      (executable.parent_path() / ("." + executable.filename().string() + ".new-XXXXXX")).string();
  int out = ::mkstemp(staging.data());
  if (out < 0) return std::unexpected("cannot create " + staging + ": " + errno_text(errno));
  auto abandon = [&](const std::string& what, int code) {
    ::close(out);
    ::unlink(staging.c_str());
    return std::unexpected(what + ": " + errno_text(code));
  };
  int in = ::open(replacement.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return abandon("cannot open " + replacement.string(), errno);
  std::vector<char> buffer(1 << 16);
  while (true) {
    ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int code = errno;
      ::close(in);
      return abandon("cannot read " + replacement.string(), code);
    }
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out, buffer.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        int code = errno;
        ::close(in);
        return abandon("cannot write " + staging, code);
      }
      done += w;
    }
  }
  ::close(in);
  if (::fchmod(out, mode) != 0) return abandon("cannot set the mode of " + staging, errno);
  if (::fsync(out) != 0) return abandon("cannot write " + staging, errno);
  if (::close(out) != 0) {
    int code = errno;
    ::unlink(staging.c_str());
    return std::unexpected("cannot write " + staging + ": " + errno_text(code));
  }
  if (::rename(staging.c_str(), executable.c_str()) != 0) {
    int code = errno;
    ::unlink(staging.c_str());
    return std::unexpected("cannot replace " + executable.string() + ": " + errno_text(code));
  }
  return {};
#endif
}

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
    return std::unexpected(errno_text(error));
  }
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::string program = executable.string();
  char* argv[] = {program.data(), nullptr};
  pid_t pid = 0;
  const int error = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) return std::unexpected(errno_text(error));
  return static_cast<long>(pid);
#endif
}

}  // namespace nimbrel::common
