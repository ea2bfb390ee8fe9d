/*
 * Looks up an environment variable with getenv: nullopt when unset, otherwise a copy of its bytes.
 */
#include <cstdlib>

#include "nimbrel/common/environment.hpp"

namespace nimbrel::common {

std::optional<std::string> environment_value(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace nimbrel::common
