#include "nimbrel/test/run_program.hpp"

#ifdef _WIN32
#include <windows.h>

#include <cwchar>
#include <thread>

#include "nimbrel/common/wide_text.hpp"
#else
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

extern char** environ;
#endif

namespace nimbrel::test {

#ifdef _WIN32

namespace {

// The variable's name in one entry of an environment block. Entries that
// start with '=' (the current folder of each drive) keep that '=' in their
// name.
std::wstring_view name_of(std::wstring_view entry) {
  return entry.substr(0, entry.find(L'=', 1));
}

bool is_changed(std::wstring_view name, const EnvironmentChanges& changes) {
  for (const auto& [changed, value] : changes) {
    const std::wstring wide = common::to_wide(changed);
    if (wide.size() == name.size() && _wcsnicmp(wide.data(), name.data(), name.size()) == 0) {
      return true;
    }
  }
  return false;
}

// The environment block CreateProcessW takes: "name=value" entries, each
// ended by a null character, and one more null character at the end.
std::wstring environment_block(const EnvironmentChanges& changes) {
  std::wstring block;
  wchar_t* strings = GetEnvironmentStringsW();
  for (const wchar_t* entry = strings; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
    if (is_changed(name_of(entry), changes)) continue;
    block.append(entry);
    block.push_back(L'\0');
  }
  FreeEnvironmentStringsW(strings);
  for (const auto& [name, value] : changes) {
    if (!value) continue;
    block.append(common::to_wide(name + "=" + *value));
    block.push_back(L'\0');
  }
  block.push_back(L'\0');
  return block;
}

// Reads a pipe until every writer has closed it. The C runtime writes a
// console program's text output with "\r\n" line ends; they are read as
// "\n", as a text-mode reader of the pipe would.
std::string read_text(HANDLE pipe) {
  std::string text;
  char buffer[4096];
  DWORD got = 0;
  while (ReadFile(pipe, buffer, sizeof buffer, &got, nullptr) && got > 0) text.append(buffer, got);
  CloseHandle(pipe);
  std::string lines;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    lines.push_back(text[i]);
  }
  return lines;
}

}  // namespace

ProgramOutcome run_program(const std::filesystem::path& program,
                           const EnvironmentChanges& changes) {
  ProgramOutcome outcome;
  SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE out_read = nullptr, out_write = nullptr, err_read = nullptr, err_write = nullptr;
  if (!CreatePipe(&out_read, &out_write, &inherited, 0)) return outcome;
  if (!CreatePipe(&err_read, &err_write, &inherited, 0)) {
    CloseHandle(out_read);
    CloseHandle(out_write);
    return outcome;
  }
  // Only the child's ends are inherited; a read end left in the child would
  // keep the pipe open after it ends.
  SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(err_read, HANDLE_FLAG_INHERIT, 0);

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = nullptr;
  startup.hStdOutput = out_write;
  startup.hStdError = err_write;
  const std::wstring application = std::filesystem::path(program).make_preferred().wstring();
  std::wstring command_line = L"\"" + application + L"\"";
  std::wstring environment = environment_block(changes);
  PROCESS_INFORMATION process{};
  const BOOL started =
      CreateProcessW(application.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                     CREATE_UNICODE_ENVIRONMENT, environment.data(), nullptr, &startup, &process);
  CloseHandle(out_write);
  CloseHandle(err_write);
  if (!started) {
    outcome.err = "cannot start the program: error " + std::to_string(GetLastError());
    CloseHandle(out_read);
    CloseHandle(err_read);
    return outcome;
  }
  CloseHandle(process.hThread);

  // Both pipes at once: a child that fills one while the test waits on the
  // other would never end.
  std::thread out_reader([&] { outcome.out = read_text(out_read); });
  std::thread err_reader([&] { outcome.err = read_text(err_read); });
  WaitForSingleObject(process.hProcess, INFINITE);
  out_reader.join();
  err_reader.join();
  DWORD exit_code = 0;
  if (GetExitCodeProcess(process.hProcess, &exit_code))
    outcome.exit_code = static_cast<int>(exit_code);
  CloseHandle(process.hProcess);
  return outcome;
}

#else

ProgramOutcome run_program(const std::filesystem::path& program,
                           const EnvironmentChanges& changes) {
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string line(*entry);
    if (!changes.contains(line.substr(0, line.find('=')))) env.push_back(line);
  }
  for (const auto& [name, value] : changes) {
    if (value) env.push_back(name + "=" + *value);
  }
  std::vector<char*> envp;
  for (std::string& line : env) envp.push_back(line.data());
  envp.push_back(nullptr);

  int out_pipe[2];
  int err_pipe[2];
  if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) return {};
  const std::string program_text = program.string();
  const pid_t child = fork();
  if (child == 0) {
    dup2(out_pipe[1], STDOUT_FILENO);
    dup2(err_pipe[1], STDERR_FILENO);
    close(out_pipe[0]);
    close(err_pipe[0]);
    char* argv[] = {const_cast<char*>(program_text.c_str()), nullptr};
    execve(argv[0], argv, envp.data());
    _exit(127);
  }
  close(out_pipe[1]);
  close(err_pipe[1]);
  ProgramOutcome outcome;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&outcome.out, &outcome.err};
  int open_pipes = 2;
  while (open_pipes > 0 && poll(fds, 2, -1) > 0) {
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(got));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_pipes;
      }
    }
  }
  int status = 0;
  waitpid(child, &status, 0);
  outcome.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return outcome;
}

#endif

}  // namespace nimbrel::test
