/*
 * Decodes legacy-charset bodies with iconv, first mapping the labels browsers read as windows-1252
 * onto the name iconv uses for it.
 */
#include <iconv.h>

#include <cerrno>

#include "legacy_charset.hpp"

namespace nimbrel::installer::api_request::detail {
namespace {

// Labels that browsers read as windows-1252, which iconv names differently.
std::string iconv_name(const std::string& label) {
  if (label == "iso-8859-1" || label == "latin1" || label == "l1" || label == "ascii" ||
      label == "us-ascii" || label == "iso8859-1" || label == "cp1252" || label == "windows-1252") {
    return "WINDOWS-1252";
  }
  return label;
}

}  // namespace

std::optional<std::string> decode_legacy(std::string_view bytes, const std::string& label) {
  iconv_t converter = iconv_open("UTF-8", iconv_name(label).c_str());
  // An unknown label returns nothing, so the caller reads the body as UTF-8.
  if (converter == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out;
  // iconv takes char** but does not write through the input pointer.
  char* in = const_cast<char*>(bytes.data());
  std::size_t in_left = bytes.size();
  char buffer[4096];
  while (in_left > 0) {
    char* target = buffer;
    std::size_t target_left = sizeof buffer;
    const std::size_t result = iconv(converter, &in, &in_left, &target, &target_left);
    // Whatever was converted before a stop is kept, even when the stop is an error.
    out.append(buffer, static_cast<std::size_t>(target - buffer));
    if (result == static_cast<std::size_t>(-1)) {
      // A full buffer is not an error: the loop flushes it and resumes.
      if (errno == E2BIG) continue;
      // An invalid or incomplete sequence: one replacement, then go on.
      out += kReplacement;
      // One byte is skipped and the shift state reset, so each failed stop costs one byte and one
      // U+FFFD.
      ++in;
      --in_left;
      iconv(converter, nullptr, nullptr, nullptr, nullptr);
    }
  }
  iconv_close(converter);
  return out;
}

}  // namespace nimbrel::installer::api_request::detail
