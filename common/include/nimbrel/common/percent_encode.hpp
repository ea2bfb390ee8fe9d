// Percent-encoding of URL parts and form fields: every byte but the ASCII
// letters and digits and the characters the caller names is written as "%"
// and two upper-case hexadecimal digits.
//
//   percent_encode("a b/c", "-._~")   // "a%20b%2Fc"
#pragma once

#include <string>
#include <string_view>

namespace nimbrel::common {

inline std::string percent_encode(std::string_view text, std::string_view also_safe) {
  constexpr std::string_view kHexDigits = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      also_safe.find(c) != std::string_view::npos;
    if (safe) {
      out += c;
    } else {
      const auto byte = static_cast<unsigned char>(c);
      out += '%';
      out += kHexDigits[byte >> 4];
      out += kHexDigits[byte & 0x0F];
    }
  }
  return out;
}

}  // namespace nimbrel::common
