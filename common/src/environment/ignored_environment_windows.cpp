#include <windows.h>

#include <cstdlib>
#include <string>

#include "nimbrel/common/ignored_environment.hpp"

namespace nimbrel::common {

void remove_ignored_variables() {
  for (const std::string_view name : kIgnoredVariables) {
    const std::string narrow(name);
    const std::wstring wide(name.begin(), name.end());  // the names are ASCII
    // The C runtime's copy, narrow and wide: "NAME=" removes the variable.
    _putenv((narrow + "=").c_str());
    _wputenv((wide + L"=").c_str());
    // The system's: what GetEnvironmentVariable reads and child processes get.
    SetEnvironmentVariableW(wide.c_str(), nullptr);
  }
}

}  // namespace nimbrel::common
