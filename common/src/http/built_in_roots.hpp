#pragma once

#include <string_view>

namespace nimbrel::common::detail {

// PEM text of every root the main client trusts by default.
std::string_view built_in_root_pem();

}  // namespace nimbrel::common::detail
