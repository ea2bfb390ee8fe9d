// Started by ignored_environment_test with the variables set: removes the
// ignored ones as the program does at its start, then prints which of the
// variables each reader still finds, a line "<reader> <name>" each.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "nimbrel/common/ignored_environment.hpp"

#ifdef _WIN32
#include <windows.h>
#endif

int main() {
  nimbrel::common::remove_ignored_variables();
  std::vector<std::string> names(nimbrel::common::kIgnoredVariables.begin(),
                                 nimbrel::common::kIgnoredVariables.end());
  names.push_back("NIMBREL_TEST_KEPT");
  for (const std::string& name : names) {
    // The C runtime's copy: what OpenSSL reads (and, on POSIX, what child
    // processes get).
    if (std::getenv(name.c_str()) != nullptr) std::printf("getenv %s\n", name.c_str());
#ifdef _WIN32
    const std::wstring wide(name.begin(), name.end());
    if (_wgetenv(wide.c_str()) != nullptr) std::printf("_wgetenv %s\n", name.c_str());
    // The system's: what libcurl reads and child processes get.
    SetLastError(ERROR_SUCCESS);
    if (GetEnvironmentVariableW(wide.c_str(), nullptr, 0) != 0 ||
        GetLastError() != ERROR_ENVVAR_NOT_FOUND) {
      std::printf("system %s\n", name.c_str());
    }
#endif
  }
  return 0;
}
