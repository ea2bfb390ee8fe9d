// Runs a program as a user would start it: its own process, the test's
// environment with some variables changed, standard output and error caught.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace nimbrel::test {

struct ProgramOutcome {
  int exit_code = -1;  // -1: ended by a signal, or could not be started
  std::string out;     // standard output, line ends as "\n"
  std::string err;     // standard error, line ends as "\n"
};

// Variables to change, by name, as UTF-8: a value sets the variable,
// nullopt removes it. On Windows names compare without case, as the
// system's do.
using EnvironmentChanges = std::map<std::string, std::optional<std::string>>;

// Starts `program` with no arguments and the current environment changed by
// `changes`, and waits for it to end and close its output.
ProgramOutcome run_program(const std::filesystem::path& program, const EnvironmentChanges& changes);

}  // namespace nimbrel::test
