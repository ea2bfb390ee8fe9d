// What every platform's browser opener accepts.
#include "nimbrel/installer/platform/browser.hpp"

#include <algorithm>

#include "nimbrel/common/ascii_case.hpp"

namespace nimbrel::installer::platform {

bool is_web_address(std::string_view address) {
  std::string_view rest;
  for (std::string_view scheme : {"http://", "https://"}) {
    if (common::starts_with_ignoring_ascii_case(address, scheme))
      rest = address.substr(scheme.size());
  }
  if (rest.empty()) return false;
  // Any control character or DEL rejects the address.
  return std::ranges::none_of(
      address, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
}

}  // namespace nimbrel::installer::platform
