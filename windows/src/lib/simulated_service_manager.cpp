/*
 * Keeps the simulated services in services.json under the chosen folder and runs them as ordinary
 * detached processes. Every call takes mutex_ and goes through transact, which holds an exclusive
 * flock on services.lock and loads the registry. It then marks as stopped any service whose
 * recorded process is gone, drops deleted entries that no handle of this object still opens,
 * applies one change and writes the file back through a temporary and a rename. Handles live only
 * in this object's handles_ map, and a service handle carries the record's id, so a record removed
 * meanwhile shows up as an invalid handle. States move from start pending to running on the second
 * query, and from stop pending to stopped once the process has exited.
 */
#include "nimbrel/windows/simulated_service_manager.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <vector>

#include "nimbrel/common/ascii_case.hpp"
#include "nimbrel/windows/command_line.hpp"

namespace nimbrel::windows {

namespace {

using Json = nlohmann::json;

constexpr std::string_view kRegistryFile = "services.json";
constexpr std::string_view kLockFile = "services.lock";

// One service as stored in the registry file. Its id comes once from Registry::next_id and ties
// open handles to the record.
struct ServiceRecord {
  std::uint64_t id = 0;
  std::string name;
  std::string display_name;
  std::string description;
  std::string command_line;
  std::uint32_t service_type = kServiceWin32OwnProcess;
  std::uint32_t start_type = kServiceDemandStart;
  std::uint32_t error_control = kServiceErrorNormal;
  std::uint32_t current_state = state::kStopped;
  // A start is reported once as pending before the service counts as running.
  bool start_reported = false;
  // 0 means no process is recorded; process_alive and find both treat it as none.
  pid_t pid = 0;
  // Start time of the process in clock ticks since boot, so a reused pid is
  // not taken for the service.
  std::uint64_t pid_start_time = 0;
  bool marked_for_deletion = false;
};

// Reading takes every listed key, so a stored record missing any of them fails the parse, and
// transact reports kDatabaseDoesNotExist.
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(ServiceRecord, id, name, display_name, description, command_line,
                                   service_type, start_type, error_control, current_state,
                                   start_reported, pid, pid_start_time, marked_for_deletion)

// Service and display names compare without regard to case, as on Windows.
bool same_name(std::string_view a, std::string_view b) {
  return common::equals_ignoring_ascii_case(a, b);
}

bool valid_name(std::string_view name) {
  // Example: nimbrel passes, while an empty name, a name over 256 bytes or a/b gives kInvalidName.
  return !name.empty() && name.size() <= 256 && name.find_first_of("/\\") == std::string_view::npos;
}

// The start time of a live process, or nothing when it has ended (a zombie
// counts as ended).
std::optional<std::uint64_t> process_start_time(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return std::nullopt;
  // The command name in parentheses may itself hold spaces or ')', so the fields are read after
  // the last ')'.
  const auto name_end = line.rfind(')');
  if (name_end == std::string::npos) return std::nullopt;
  std::istringstream fields(line.substr(name_end + 1));
  std::string state;
  fields >> state;
  // Z and X are zombie and dead: such a process has ended even while its /proc entry lasts.
  if (state == "Z" || state == "X") return std::nullopt;
  // Fields 4 to 21 come between the state and the start time (field 22).
  std::string skipped;
  for (int field = 4; field <= 21; ++field) fields >> skipped;
  std::uint64_t start_time = 0;
  if (!(fields >> start_time)) return std::nullopt;
  return start_time;
}

bool process_alive(const ServiceRecord& service) {
  if (service.pid <= 0) return false;
  const auto start_time = process_start_time(service.pid);
  // Matching the start time as well as the pid means a pid reused by another program reads as not
  // alive, so the service shows stopped.
  return start_time && *start_time == service.pid_start_time;
}

// Used for the registry folder and files: permission errors become access denied, and anything
// else becomes an unreachable database.
SystemError error_from_errno(int code) {
  switch (code) {
    case EACCES:
    case EPERM:
    case EROFS:
      return error::kAccessDenied;
    default:
      return error::kDatabaseDoesNotExist;
  }
}

// Used for starting. Anything unlisted, such as a pipe or fork failure or ECHILD when no pid came
// back, becomes kServiceRequestTimeout.
SystemError start_error_from_errno(int code) {
  switch (code) {
    case ENOENT:
    case ENOTDIR:
      return error::kFileNotFound;
    case EACCES:
    case EPERM:
      return error::kAccessDenied;
    case ENOEXEC:
      return error::kBadExeFormat;
    default:
      return error::kServiceRequestTimeout;
  }
}

bool write_all(int fd, const void* data, std::size_t size) {
  const char* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t written = ::write(fd, bytes, size);
    // EINTR is retried; any other error or a zero-byte write gives false.
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

// Reads up to size bytes; returns how many arrived before the end.
std::size_t read_all(int fd, void* data, std::size_t size) {
  char* bytes = static_cast<char*>(data);
  std::size_t total = 0;
  while (total < size) {
    const ssize_t got = ::read(fd, bytes + total, size - total);
    if (got < 0 && errno == EINTR) continue;
    // 0 means end of file: every write end has closed.
    if (got <= 0) break;
    total += static_cast<std::size_t>(got);
  }
  return total;
}

// Runs the program detached from this process (its own session, adopted by
// init through a double fork, so it outlives the installer and never
// becomes our zombie). Returns its pid, or the errno of a failed exec.
std::expected<pid_t, int> spawn_detached(const std::vector<std::string>& words) {
  // argv is built before fork because the child may make only async-signal-safe calls, which rules
  // out allocating.
  std::vector<char*> argv;
  for (const auto& word : words) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);

  int report[2];
  // O_CLOEXEC closes the write end in the grandchild at a successful exec. The parent then reads
  // end of file where an errno would otherwise be.
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(errno);

  const pid_t child = ::fork();
  if (child < 0) {
    const int code = errno;
    ::close(report[0]);
    ::close(report[1]);
    return std::unexpected(code);
  }
  if (child == 0) {
    // Only async-signal-safe calls from here on: the installer has threads.
    ::close(report[0]);
    ::setsid();
    const pid_t grandchild = ::fork();
    // The middle child exits at once, with 1 if the second fork failed, so the parent's waitpid
    // returns quickly and the grandchild is left to init.
    if (grandchild != 0) ::_exit(grandchild < 0 ? 1 : 0);
    const pid_t self = ::getpid();
    // The pid is written before exec, so it reaches the parent whether or not exec succeeds.
    write_all(report[1], &self, sizeof self);
    const int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
      ::dup2(null_fd, STDIN_FILENO);
      ::dup2(null_fd, STDOUT_FILENO);
      ::dup2(null_fd, STDERR_FILENO);
      // The extra descriptor is closed only when it is not one of the three it now fills.
      if (null_fd > STDERR_FILENO) ::close(null_fd);
    }
    // Ignored signals and the signal mask survive exec; a service must stop
    // on SIGTERM whatever the installer did with it.
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    ::sigaction(SIGTERM, &default_action, nullptr);
    ::sigaction(SIGINT, &default_action, nullptr);
    ::sigaction(SIGPIPE, &default_action, nullptr);
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (::chdir("/") != 0) {
      // The working folder does not matter to a service; carry on.
    }
    ::execv(argv[0], argv.data());
    const int code = errno;
    write_all(report[1], &code, sizeof code);
    ::_exit(127);
  }

  ::close(report[1]);
  int child_status = 0;
  // Reaps the middle child, which exits right after its fork, so it leaves no zombie.
  while (::waitpid(child, &child_status, 0) < 0 && errno == EINTR) {
  }
  pid_t pid = 0;
  // The pid read waits for the grandchild's write. The error read then waits until exec either
  // closes the pipe, with nothing arriving, or fails, sending its errno. If the second fork
  // failed, no pid arrives and the result is ECHILD.
  const std::size_t got_pid = read_all(report[0], &pid, sizeof pid);
  int exec_error = 0;
  const std::size_t got_error = read_all(report[0], &exec_error, sizeof exec_error);
  ::close(report[0]);
  if (got_pid != sizeof pid) return std::unexpected(ECHILD);
  // Example: a command naming a missing file delivers both the pid and ENOENT, and start_service
  // reports kFileNotFound.
  if (got_error == sizeof exec_error) return std::unexpected(exec_error);
  return pid;
}

}  // namespace

// The whole registry in memory for one transaction. Pointers from by_id and by_name are valid only
// until services changes.
struct SimulatedServiceManager::Registry {
  std::uint64_t next_id = 1;
  std::vector<ServiceRecord> services;

  ServiceRecord* by_id(std::uint64_t id) {
    auto found = std::ranges::find(services, id, &ServiceRecord::id);
    return found == services.end() ? nullptr : &*found;
  }
  // Case is ignored, so Nimbrel finds nimbrel.
  ServiceRecord* by_name(std::string_view name) {
    auto found = std::ranges::find_if(
        services, [&](const ServiceRecord& service) { return same_name(service.name, name); });
    return found == services.end() ? nullptr : &*found;
  }
};

SimulatedServiceManager::SimulatedServiceManager(std::filesystem::path folder)
    : folder_(std::move(folder)) {}

SimulatedServiceManager::~SimulatedServiceManager() = default;

// Runs one change of the registry under both this object's mutex and a file
// lock, so that two installers on the same machine see each other's changes
// whole. Every change first brings the recorded states up to date with the
// processes and removes entries whose deletion is due.
template <class F>
auto SimulatedServiceManager::transact(F&& change) -> decltype(change(std::declval<Registry&>())) {
  using Result = decltype(change(std::declval<Registry&>()));
  std::error_code ignored;
  // A failure to create the folder is not reported here; it surfaces as the lock file's open
  // error.
  std::filesystem::create_directories(folder_, ignored);

  // The lock is on a separate file, so the registry can be replaced by rename while the lock is
  // held.
  const int lock_fd = ::open((folder_ / kLockFile).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock_fd < 0) return Result(std::unexpected(error_from_errno(errno)));
  struct LockFile {
    int fd;
    ~LockFile() { ::close(fd); }
  } lock{lock_fd};
  while (::flock(lock_fd, LOCK_EX) != 0) {
    if (errno != EINTR) return Result(std::unexpected(error_from_errno(errno)));
  }

  Registry registry;
  const auto path = folder_ / kRegistryFile;
  // With no file yet, the registry is empty and ids start at 1.
  if (std::filesystem::exists(path, ignored)) {
    std::ifstream in(path);
    if (!in) return Result(std::unexpected(error_from_errno(errno)));
    try {
      const Json stored = Json::parse(in);
      registry.next_id = stored.at("next_id").get<std::uint64_t>();
      registry.services = stored.at("services").get<std::vector<ServiceRecord>>();
    } catch (const Json::exception&) {
      return Result(std::unexpected(error::kDatabaseDoesNotExist));
    }
  }

  for (auto& service : registry.services) {
    // This refresh lets every call see a process that ended, including one sent SIGTERM by
    // control_stop, as kStopped with its pid cleared.
    if (service.current_state != state::kStopped && !process_alive(service)) {
      service.current_state = state::kStopped;
      service.pid = 0;
      service.pid_start_time = 0;
    }
  }
  // This runs after the refresh, so an entry whose service has just ended is dropped in this same
  // transaction.
  forget_unused(registry);

  Result result = change(registry);

  // The file is written back even when change returned an error or only read, since the refresh
  // and purge above may have altered it.
  const Json stored = {{"next_id", registry.next_id}, {"services", registry.services}};
  const auto temporary = folder_ / (std::string(kRegistryFile) + ".tmp");
  {
    std::ofstream out(temporary, std::ios::trunc);
    out << stored.dump(2) << '\n';
    if (!out) return Result(std::unexpected(error_from_errno(errno)));
  }
  // The rename replaces services.json in one step, so the file never holds a partial write.
  std::filesystem::rename(temporary, path, ignored);
  if (ignored) return Result(std::unexpected(error_from_errno(ignored.value())));
  // The change's own result, which may be an error, is returned once the file is saved.
  return result;
}

// An entry marked for deletion goes once its service has stopped and no
// handle to it is open (handles of other processes are not known here).
void SimulatedServiceManager::forget_unused(Registry& registry) const {
  // This reads handles_, so every caller of transact must hold mutex_, and each one does.
  std::erase_if(registry.services, [&](const ServiceRecord& service) {
    if (!service.marked_for_deletion || service.current_state != state::kStopped) return false;
    return std::ranges::none_of(handles_, [&](const auto& entry) {
      return !entry.second.is_manager && entry.second.service_id == service.id;
    });
  });
}

PortResult<void> SimulatedServiceManager::check_manager(Handle handle, std::uint32_t needed) const {
  const auto found = handles_.find(handle.value);
  if (found == handles_.end() || !found->second.is_manager) {
    return std::unexpected(error::kInvalidHandle);
  }
  // Every needed bit must be present. A connection opened with kScManagerConnect that asks for
  // kScManagerCreateService has 0x0001 & 0x0002 = 0 and is denied. The rights are whatever was
  // asked at open; nothing is refused there.
  if ((found->second.access & needed) != needed) return std::unexpected(error::kAccessDenied);
  return {};
}

Handle SimulatedServiceManager::remember(OpenHandle open) {
  // Values start at 1 and are never reused, so 0 is never a valid handle and a closed handle stays
  // invalid.
  const Handle handle{next_handle_++};
  handles_[handle.value] = open;
  return handle;
}

// Runs one change of the record behind a service handle that holds the
// needed rights; a record deleted meanwhile makes the handle invalid.
template <class F>
auto SimulatedServiceManager::change_service(Handle handle, std::uint32_t needed, F&& change) {
  using Result = decltype(change(std::declval<ServiceRecord&>()));
  std::lock_guard guard(mutex_);
  const auto found = handles_.find(handle.value);
  if (found == handles_.end() || found->second.is_manager) {
    return Result(std::unexpected(error::kInvalidHandle));
  }
  // Rights are checked before the file is touched, so a wrong handle costs no file work.
  if ((found->second.access & needed) != needed) {
    return Result(std::unexpected(error::kAccessDenied));
  }
  const std::uint64_t service_id = found->second.service_id;
  return transact([&](Registry& registry) -> Result {
    ServiceRecord* service = registry.by_id(service_id);
    // A record removed after the handle was opened makes the handle invalid.
    if (service == nullptr) return std::unexpected(error::kInvalidHandle);
    return change(*service);
  });
}

PortResult<Handle> SimulatedServiceManager::open_manager(std::uint32_t desired_access) {
  std::lock_guard guard(mutex_);
  // An empty transaction checks that the folder, lock and registry can be reached, so such
  // failures show at connect time. The handle is recorded only if this succeeds.
  auto reachable = transact([](Registry&) -> PortResult<void> { return {}; });
  if (!reachable) return std::unexpected(reachable.error());
  return remember(OpenHandle{true, desired_access, 0});
}

PortResult<Handle> SimulatedServiceManager::open_service(Handle manager, std::string_view name,
                                                         std::uint32_t desired_access) {
  std::lock_guard guard(mutex_);
  // Any manager handle will do: opening a service needs no manager rights.
  if (auto usable = check_manager(manager, 0); !usable) return std::unexpected(usable.error());
  if (!valid_name(name)) return std::unexpected(error::kInvalidName);
  auto id = transact([&](Registry& registry) -> PortResult<std::uint64_t> {
    const ServiceRecord* service = registry.by_name(name);
    // An entry marked for deletion is still found until forget_unused removes it.
    if (service == nullptr) return std::unexpected(error::kServiceDoesNotExist);
    return service->id;
  });
  if (!id) return std::unexpected(id.error());
  return remember(OpenHandle{false, desired_access, *id});
}

PortResult<Handle> SimulatedServiceManager::create_service(Handle manager,
                                                           const ServiceEntry& entry,
                                                           std::uint32_t desired_access) {
  std::lock_guard guard(mutex_);
  if (auto usable = check_manager(manager, access::kScManagerCreateService); !usable) {
    return std::unexpected(usable.error());
  }
  if (!valid_name(entry.name)) return std::unexpected(error::kInvalidName);
  // An empty command line is refused before the registry is read.
  if (entry.command_line.empty()) return std::unexpected(error::kInvalidParameter);
  auto id = transact([&](Registry& registry) -> PortResult<std::uint64_t> {
    // A name in use fails, with its own code if the entry is only awaiting deletion.
    if (const ServiceRecord* existing = registry.by_name(entry.name)) {
      return std::unexpected(existing->marked_for_deletion ? error::kServiceMarkedForDelete
                                                           : error::kServiceExists);
    }
    const std::string_view display =
        entry.display_name.empty() ? std::string_view(entry.name) : entry.display_name;
    for (const auto& service : registry.services) {
      // The display name must differ, ignoring case, from every service's name and display name.
      // Creating beta with display ALPHA beside a service named alpha fails with
      // kDuplicateServiceName.
      if (same_name(service.display_name, display) || same_name(service.name, display)) {
        return std::unexpected(error::kDuplicateServiceName);
      }
    }
    // The new record starts stopped, with no description and no process.
    ServiceRecord service;
    service.id = registry.next_id++;
    service.name = entry.name;
    service.display_name = std::string(display);
    service.command_line = entry.command_line;
    service.service_type = entry.service_type;
    service.start_type = entry.start_type;
    service.error_control = entry.error_control;
    registry.services.push_back(std::move(service));
    // The id is read back from the vector because service was moved from.
    return registry.services.back().id;
  });
  if (!id) return std::unexpected(id.error());
  return remember(OpenHandle{false, desired_access, *id});
}

PortResult<void> SimulatedServiceManager::set_description(Handle handle,
                                                          std::string_view description) {
  const auto describe = [&](ServiceRecord& service) -> PortResult<void> {
    // A service marked for deletion takes no more configuration.
    if (service.marked_for_deletion) return std::unexpected(error::kServiceMarkedForDelete);
    service.description = std::string(description);
    return {};
  };
  return change_service(handle, access::kServiceChangeConfig, describe);
}

PortResult<void> SimulatedServiceManager::start_service(Handle handle,
                                                        std::span<const std::string>) {
  // Start arguments reach a Windows service through its ServiceMain, not its
  // command line; a plain process has nowhere to receive them.
  const auto run = [&](ServiceRecord& service) -> PortResult<void> {
    if (service.marked_for_deletion) return std::unexpected(error::kServiceMarkedForDelete);
    // Any state but stopped, stop pending included, counts as already running.
    if (service.current_state != state::kStopped) {
      return std::unexpected(error::kServiceAlreadyRunning);
    }
    const auto words = split_command_line(service.command_line);
    // A line of only blanks yields no words.
    if (words.empty()) return std::unexpected(error::kFileNotFound);
    auto pid = spawn_detached(words);
    if (!pid) return std::unexpected(start_error_from_errno(pid.error()));
    const auto start_time = process_start_time(*pid);
    service.pid = *pid;
    // A process that ended before its start time was read keeps its pid with start time 0.
    service.pid_start_time = start_time.value_or(0);
    service.start_reported = false;
    // Ended already: it is seen as stopped on the next look.
    service.current_state = start_time ? state::kStartPending : state::kStopped;
    return {};
  };
  return change_service(handle, access::kServiceStart, run);
}

PortResult<void> SimulatedServiceManager::control_stop(Handle handle) {
  const auto ask_to_stop = [&](ServiceRecord& service) -> PortResult<void> {
    // The refresh in transact has already turned a service whose process died into kStopped, so it
    // reports not active. Only a running service is asked to stop; both pending states are
    // refused.
    switch (service.current_state) {
      case state::kStopped:
        return std::unexpected(error::kServiceNotActive);
      case state::kRunning:
        break;
      default:
        return std::unexpected(error::kServiceCannotAcceptCtrl);
    }
    // ESRCH means the process has already ended, which still counts as stopping.
    if (::kill(service.pid, SIGTERM) != 0 && errno != ESRCH) {
      return std::unexpected(error::kAccessDenied);
    }
    // The state becomes stopped on a later transaction, once the process is seen gone.
    service.current_state = state::kStopPending;
    return {};
  };
  return change_service(handle, access::kServiceStop, ask_to_stop);
}

PortResult<std::uint32_t> SimulatedServiceManager::query_status(Handle handle) {
  const auto report = [&](ServiceRecord& service) -> PortResult<std::uint32_t> {
    // Trace: start_service leaves kStartPending with start_reported false. The first query sets
    // the flag and answers 2; the second turns the state to kRunning and answers 4. Each step is
    // saved because the transaction writes back.
    if (service.current_state == state::kStartPending) {
      if (service.start_reported) {
        service.current_state = state::kRunning;
      } else {
        service.start_reported = true;
      }
    }
    return service.current_state;
  };
  return change_service(handle, access::kServiceQueryStatus, report);
}

PortResult<void> SimulatedServiceManager::delete_service(Handle handle) {
  const auto mark = [&](ServiceRecord& service) -> PortResult<void> {
    // A second delete on the same entry is refused.
    if (service.marked_for_deletion) return std::unexpected(error::kServiceMarkedForDelete);
    // Only a mark: the entry stays until forget_unused sees it stopped and without open handles.
    service.marked_for_deletion = true;
    return {};
  };
  return change_service(handle, access::kDelete, mark);
}

void SimulatedServiceManager::close(Handle handle) {
  std::lock_guard guard(mutex_);
  // An unknown or already closed handle does nothing.
  if (handles_.erase(handle.value) == 0) return;
  // Closing the last handle of a stopped, deleted service removes it.
  (void)transact([](Registry&) -> PortResult<void> { return {}; });
}

PortResult<std::optional<SimulatedServiceManager::ServiceView>> SimulatedServiceManager::find(
    std::string_view name) {
  std::lock_guard guard(mutex_);
  // This needs no handle, and the refresh in transact means the view shows the current state.
  return transact([&](Registry& registry) -> PortResult<std::optional<ServiceView>> {
    const ServiceRecord* service = registry.by_name(name);
    // A missing service is a success with no value; only registry failures are errors.
    if (service == nullptr) return std::optional<ServiceView>();
    return ServiceView{
        .name = service->name,
        .display_name = service->display_name,
        .description = service->description,
        .command_line = service->command_line,
        .service_type = service->service_type,
        .start_type = service->start_type,
        .error_control = service->error_control,
        .current_state = service->current_state,
        .process_id = service->pid > 0 ? std::optional<pid_t>(service->pid) : std::nullopt,
        .marked_for_deletion = service->marked_for_deletion,
    };
  });
}

std::string SimulatedServiceManager::system_message(SystemError code) {
  // The English texts of the real system for the codes this manager gives.
  switch (code) {
    case error::kFileNotFound:
      return "The system cannot find the file specified.";
    case error::kAccessDenied:
      return "Access is denied.";
    case error::kInvalidHandle:
      return "The handle is invalid.";
    case error::kInvalidParameter:
      return "The parameter is incorrect.";
    case error::kInvalidName:
      return "The filename, directory name, or volume label syntax is incorrect.";
    case error::kBadExeFormat:
      return "%1 is not a valid Win32 application.";
    case error::kServiceRequestTimeout:
      return "The service did not respond to the start or control request in a timely fashion.";
    case error::kServiceAlreadyRunning:
      return "An instance of the service is already running.";
    case error::kServiceDoesNotExist:
      return "The specified service does not exist as an installed service.";
    case error::kServiceCannotAcceptCtrl:
      return "The service cannot accept control messages at this time.";
    case error::kServiceNotActive:
      return "The service has not been started.";
    case error::kDatabaseDoesNotExist:
      return "The database specified does not exist.";
    case error::kServiceMarkedForDelete:
      return "The specified service has been marked for deletion.";
    case error::kServiceExists:
      return "The specified service already exists.";
    case error::kDuplicateServiceName:
      return "The name is already in use as either a service name or a service display name.";
    default:
      // Codes outside the list get a plain text carrying the number.
      return "Unknown error " + std::to_string(code);
  }
}

}  // namespace nimbrel::windows
