#include <cstdlib>
#include <string>

#include "nimbrel/common/ignored_environment.hpp"

namespace nimbrel::common {

void remove_ignored_variables() {
  // glibc removes every entry of the name, should the environment the
  // program was started with hold it twice.
  for (const std::string_view name : kIgnoredVariables) unsetenv(std::string(name).c_str());
}

}  // namespace nimbrel::common
