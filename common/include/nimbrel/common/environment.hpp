// Reading the process's environment variables: the log set-up's (NO_COLOR,
// the log filter, call-stack capture) and the proxy variables.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace nimbrel::common {

// The variable's value as UTF-8, or nothing when it is unset. POSIX gives
// the bytes as they are. Windows keeps the environment in UTF-16: a value
// that is not valid UTF-16 (a lone surrogate) comes back with that
// surrogate encoded on its own, so a strict UTF-8 check still refuses it,
// as it refuses invalid bytes elsewhere.
std::optional<std::string> environment_value(std::string_view name);

}  // namespace nimbrel::common
