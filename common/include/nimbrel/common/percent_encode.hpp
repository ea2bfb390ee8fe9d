// Percent-encoding of URL parts and form fields: a byte is written as "%"
// and two upper-case hexadecimal digits.
//
//   percent_encode("a b/c", "-._~")                          // "a%20b%2Fc"
//   percent_encode_if("a b", [](char c) { return c == ' '; })  // "a%20b"
#pragma once

#include <string>
#include <string_view>

namespace nimbrel::common {

// Encodes the bytes for which `encoded` is true and keeps the others.
template <typename Predicate>
std::string percent_encode_if(std::string_view text, Predicate encoded) {
  constexpr std::string_view kHexDigits = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (!encoded(c)) {
      out += c;
      continue;
    }
    const auto byte = static_cast<unsigned char>(c);
    out += '%';
    out += kHexDigits[byte >> 4];
    out += kHexDigits[byte & 0x0F];
  }
  return out;
}

// Keeps the ASCII letters and digits and the characters of `also_safe`;
// encodes every other byte.
inline std::string percent_encode(std::string_view text, std::string_view also_safe) {
  return percent_encode_if(text, [also_safe](char c) {
    const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      also_safe.find(c) != std::string_view::npos;
    return !safe;
  });
}

}  // namespace nimbrel::common
