#pragma once

#include <string_view>

namespace nimbrel::common::logging {

// Strict UTF-8 (no overlong forms, surrogates or code points past U+10FFFF).
// Written here because none of the project's libraries offers a plain check.
bool is_valid_utf8(std::string_view text) noexcept;

}  // namespace nimbrel::common::logging
