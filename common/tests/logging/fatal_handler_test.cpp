/*
 * Starts the fatal_child program in a fresh process for each dying mode and checks what the
 * fatal-error handler leaves: exit code 101, nothing on standard error once logging is up, one log
 * file with exactly one panic event after all 2000 queued lines, and a call stack only when the
 * backtrace variable asks for one. run_child gives the child this process's environment minus the
 * variables the report depends on, plus the test's own. It sends the child's standard error to a
 * file beside the temporary log folder, then reads that file and every log file into a
 * ChildResult.
 */
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;
#endif

#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "nimbrel/common/build_config.hpp"
#include "nimbrel/test/files.hpp"
#include "nimbrel/test/temp_dir.hpp"

namespace nimbrel::common {
namespace {

namespace fs = std::filesystem;

struct ChildResult {
  int exit_code = -1;  // -1 when it did not exit normally
  std::string standard_error;
  std::string log;  // every log file of the folder, concatenated
  // Counted so a test can tell one log file from several or none.
  std::size_t log_files = 0;
};

// The variables the child's report depends on, which the test sets itself.
bool is_test_variable(std::string_view entry) {
  // Entries are matched as "NAME=", so a variable whose name merely begins with one of these names
  // is kept.
  const std::string backtrace_name(build::kBacktraceEnv);
  return entry.starts_with("NO_COLOR=") || entry.starts_with(backtrace_name + "=") ||
         entry.starts_with(std::string(build::kLogFilterEnv) + "=");
}

#ifdef _WIN32

// Runs the child with the environment given, its standard output and error
// going to `output`; returns its exit code.
int run_program(const std::wstring& mode, const fs::path& log_dir,
                const std::vector<std::string>& environment, const fs::path& output) {
  wchar_t own[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, own, MAX_PATH);
  const fs::path program =
      fs::path(std::wstring(own, length)).parent_path() / L"logging_fatal_child.exe";
  // The quotes keep a program path or folder with spaces as one argument each.
  std::wstring command_line =
      L"\"" + program.wstring() + L"\" " + mode + L" \"" + log_dir.wstring() + L"\"";

  // Everything of this process's environment but the test's variables.
  std::wstring block;
  wchar_t* strings = GetEnvironmentStringsW();
  // The block is a run of NUL-terminated entries ended by an empty one, and that empty entry stops
  // the loop.
  for (const wchar_t* entry = strings; *entry != L'\0'; entry += wcslen(entry) + 1) {
    const std::wstring_view text = entry;
    // Each wchar_t is narrowed only for the name test; the entry copied into the block stays wide.
    if (!is_test_variable(std::string(text.begin(), text.end()))) {
      block.append(text);
      block.push_back(L'\0');
    }
  }
  FreeEnvironmentStringsW(strings);
  for (const auto& entry : environment) {
    block.append(entry.begin(), entry.end());
    block.push_back(L'\0');
  }
  // The extra NUL ends the block, as CreateProcessW expects of an environment with
  // CREATE_UNICODE_ENVIRONMENT.
  block.push_back(L'\0');

  // Marking the handle inheritable, together with bInheritHandles TRUE below, lets the child write
  // to the same file.
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  const HANDLE output_file =
      CreateFileW(output.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                  CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  EXPECT_NE(output_file, INVALID_HANDLE_VALUE);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = nullptr;
  startup.hStdOutput = output_file;
  startup.hStdError = output_file;
  PROCESS_INFORMATION process{};
  const BOOL started =
      CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                     CREATE_UNICODE_ENVIRONMENT, block.data(), nullptr, &startup, &process);
  EXPECT_TRUE(started) << "cannot start " << program.string() << ": " << GetLastError();
  // The parent's handle is closed right after the launch attempt; the child works with its own
  // inherited copy.
  CloseHandle(output_file);
  if (!started) return -1;
  CloseHandle(process.hThread);
  DWORD exit_code = static_cast<DWORD>(-1);
  // Waits at most 120000 ms; on timeout the child is killed and exit_code keeps its starting
  // value, so -1 is returned.
  if (WaitForSingleObject(process.hProcess, 120000) == WAIT_OBJECT_0) {
    GetExitCodeProcess(process.hProcess, &exit_code);
  } else {
    ADD_FAILURE() << "the child did not end";
    TerminateProcess(process.hProcess, 1);
  }
  CloseHandle(process.hProcess);
  return static_cast<int>(exit_code);
}

#else

int run_program(const std::string& mode, const fs::path& log_dir,
                const std::vector<std::string>& extra_environment, const fs::path& output) {
  // The caller's entries come first, then this process's remaining ones; envp points into these
  // strings, so they must live until the spawn.
  std::vector<std::string> environment = extra_environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (!is_test_variable(*entry)) environment.emplace_back(*entry);
  }
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);

  const std::string program = NIMBREL_FATAL_CHILD;
  const std::string log_dir_text = log_dir.string();
  std::vector<char*> argv = {const_cast<char*>(program.c_str()), const_cast<char*>(mode.c_str()),
                             const_cast<char*>(log_dir_text.c_str()), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Only standard error goes to the file, created with mode 0600 and truncated; the child's
  // standard output stays this process's.
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, output.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  const int spawned =
      posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  EXPECT_EQ(spawned, 0) << program;
  if (spawned != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  // A child ended by a signal yields -1, so a fatal signal that escapes the handler fails the
  // check for 101.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

#endif

// Runs the fatal child with NO_COLOR=1 and the backtrace variable as given.
ChildResult run_child(const std::string& mode, std::optional<std::string> backtrace) {
  test::TempDir dir;
  std::vector<std::string> environment = {"NO_COLOR=1"};
  if (backtrace) environment.push_back(std::string(build::kBacktraceEnv) + "=" + *backtrace);
  // The output file is the temporary folder's name plus ".stderr", beside the folder rather than
  // in it, so the scan below finds only log files.
  fs::path output = dir.path().parent_path();
  output /= dir.path().filename();
  output += ".stderr";

  ChildResult result;
#ifdef _WIN32
  result.exit_code =
      run_program(std::wstring(mode.begin(), mode.end()), dir.path(), environment, output);
#else
  result.exit_code = run_program(mode, dir.path(), environment, output);
#endif
  result.standard_error = test::read_file(output);
  std::error_code ignored;  // a crash debugger may still hold it open
  fs::remove(output, ignored);
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    result.log += test::read_file(entry.path());
    ++result.log_files;
  }
  return result;
}

// Matches the log line's UTC time with six fractional digits and a trailing Z.
const std::string kTimePattern = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)";
const std::string kNote =
    "panic.note=\"run with `NIMBREL_BACKTRACE=1` environment variable to display a backtrace\"";

std::string regex_escaped(const std::string& text) {
  // Matches each regex metacharacter; the replacement puts a backslash before the whole match, so
  // "a.b" becomes "a\.b".
  static const std::regex kSpecial(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(text, kSpecial, R"(\$&)");
}

std::size_t count_of(const std::string& text, const std::string& piece) {
  std::size_t count = 0;
  // Searching again from at + 1 also counts overlapping occurrences: "aa" is found twice in "aaa".
  for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++count;
  return count;
}

TEST(FatalErrorHandler, LogsOnePanicEventAndExitsWith101) {
  struct Case {
    std::string mode;
    std::string payload;
    bool has_location;
  };
#ifdef _WIN32
  const std::string invalid_access =
      "fatal exception EXCEPTION_ACCESS_VIOLATION (invalid memory access)";
  const std::string divide = "fatal exception EXCEPTION_INT_DIVIDE_BY_ZERO (arithmetic error)";
  const std::string overflow = "fatal exception EXCEPTION_STACK_OVERFLOW (stack overflow)";
#else
  const std::string invalid_access = "fatal signal SIGSEGV (invalid memory access)";
  const std::string divide = "fatal signal SIGFPE (arithmetic error)";
  // The fault on the spare stack.
  const std::string overflow = invalid_access;
#endif
  const std::vector<Case> cases = {
      {"panic", "boom", true},
      {"panic-on-thread", "boom on a worker", true},
      {"throw", "uncaught exception: nobody caught this", false},
      {"throw-on-thread", "uncaught exception: thrown on a worker", false},
      {"segfault", invalid_access, false},
      {"segfault-on-thread", invalid_access, false},
#ifdef _WIN32
      // Wine cannot hand a real stack overflow to the process: it finds no
      // room on the exhausted stack for the exception and ends the thread.
      // The overflow's exception is raised by hand instead, which still
      // takes the handler's way for it (the report on a fresh thread).
      {"stack-overflow-raised", overflow, false},
#else
      {"stack-overflow", overflow, false},
#endif
      {"abort", "fatal signal SIGABRT (aborted)", false},
      {"divide", divide, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    const ChildResult child = run_child(c.mode, std::nullopt);
    EXPECT_EQ(child.exit_code, 101);
    EXPECT_EQ(child.standard_error, "");  // nothing on the console
    EXPECT_EQ(child.log_files, 1u);

    // The panic modes expect a panic.location naming fatal_child.cpp with line and column; for the
    // other modes the pattern leaves none, so the payload runs straight into panic.note.
    const std::string location =
        c.has_location ? R"( panic\.location="[^"]*fatal_child\.cpp:\d+:\d+")" : "";
    // The line must start the log or follow a newline and end with one, so a match inside another
    // line does not count.
    const std::regex panic_line(
        "(^|\n)" + kTimePattern + " ERROR nimbrel_installer: A panic occurred panic\\.payload=\"" +
        regex_escaped(c.payload) + "\"" + location + " panic\\.note=\"run with `" +
        "NIMBREL_BACKTRACE=1` environment variable to display a "
        "backtrace\"\n");
    EXPECT_TRUE(std::regex_search(child.log, panic_line))
        << child.log.substr(child.log.size() > 600 ? child.log.size() - 600 : 0);
    EXPECT_EQ(count_of(child.log, "A panic occurred"), 1u);
    // Everything queued before the fatal error was written first.
    EXPECT_EQ(count_of(child.log, " INFO nimbrel_installer: queued index="), 2000u);
    // The last queued line, index 1999, shows the queue was fully written before the child exited.
    EXPECT_NE(child.log.find("queued index=1999\n"), std::string::npos);
  }
}

TEST(FatalErrorHandler, WritesTheCallStackOnlyWhenAskedTo) {
  struct Case {
    std::optional<std::string> backtrace;
    bool has_trace;
  };
  const std::vector<Case> cases = {
      {std::nullopt, false}, {"0", false}, {"1", true}, {"full", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.backtrace.value_or("<unset>"));
    const ChildResult child = run_child("panic", c.backtrace);
    EXPECT_EQ(child.exit_code, 101);
    const auto event = child.log.find("A panic occurred");
    ASSERT_NE(event, std::string::npos);
    // Only the text from the panic event on is searched, so the queued lines before it cannot
    // satisfy the checks.
    const std::string rest = child.log.substr(event);
    if (c.has_trace) {
      EXPECT_EQ(rest.find("panic.note="), std::string::npos);
      // Written as is: frame lines follow, unquoted, and name our own code.
      EXPECT_TRUE(std::regex_search(rest, std::regex("panic\\.backtrace=\n  0: .+\n  1: ")))
          << rest;
#ifdef _WIN32
      // Frames name their module and the offset in it (a MinGW program
      // carries no symbols the system's reader knows), and the walk reaches
      // the system's start of the thread.
      EXPECT_TRUE(std::regex_search(
          rest,
          std::regex(R"(\n  0: logging_fatal_child\.exe\(\+0x[0-9a-f]+\) \[0x[0-9a-f]+\]\n)")))
          << rest;
      EXPECT_NE(rest.find("kernel32.dll(BaseThreadInitThunk+0x"), std::string::npos) << rest;
#else
      EXPECT_NE(rest.find("main"), std::string::npos) << rest;
      // Frames in our own code carry their function names, which the
      // program's dynamic symbol table must provide.
      EXPECT_NE(rest.find("(nimbrel::common::panic("), std::string::npos) << rest;
      EXPECT_NE(rest.find("(main+"), std::string::npos) << rest;
#endif
    } else {
      EXPECT_EQ(rest.find("panic.backtrace"), std::string::npos);
      EXPECT_NE(rest.find(kNote + "\n"), std::string::npos) << rest;
    }
  }
}

TEST(FatalErrorHandler, BeforeItIsInstalledTheMessageGoesToStandardError) {
  // A failure before logging is set up reaches standard error as one "Fatal error: " line and
  // leaves the log folder empty.
  const ChildResult early = run_child("before-logging", std::nullopt);
  EXPECT_EQ(early.exit_code, 101);
  EXPECT_EQ(early.standard_error, "Fatal error: log dir to be created: Permission denied\n");
  EXPECT_EQ(early.log_files, 0u);

  // A panic after logging is installed but before the handler goes to standard error too, with its
  // source location, and logs no panic event.
  const ChildResult panicked = run_child("panic-before-handler", std::nullopt);
  EXPECT_EQ(panicked.exit_code, 101);
  EXPECT_TRUE(
      std::regex_match(panicked.standard_error,
                       std::regex(R"(Fatal error: early failure at .*fatal_child\.cpp:\d+:\d+\n)")))
      << panicked.standard_error;
  EXPECT_EQ(panicked.log.find("A panic occurred"), std::string::npos);
}

}  // namespace
}  // namespace nimbrel::common
