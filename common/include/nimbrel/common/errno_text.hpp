// The text of a C library error number (errno), in the system's own wording
// ("No such file or directory"), on every platform.
#pragma once

#include <string>
#include <system_error>

namespace nimbrel::common {

inline std::string errno_text(int code) { return std::generic_category().message(code); }

}  // namespace nimbrel::common
