// What starting the build replace_executable placed checks first on each
// system.
#pragma once

#include <expected>
#include <string>

#include "nimbrel/common/running_executable.hpp"

namespace nimbrel::common {

// Windows: the held file's bytes, read once more through the handle, must
// still be the verified ones. POSIX holds no file: nothing to check.
std::expected<void, std::string> check_held_build(const PlacedExecutable& placed);

}  // namespace nimbrel::common
