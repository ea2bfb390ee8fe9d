#include <windows.h>

#include "nimbrel/common/environment.hpp"

namespace nimbrel::common {

namespace {

void append_code_point(std::string& out, char32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xc0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3f));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xe0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (code & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (code & 0x3f));
  }
}

// UTF-16 to UTF-8, lone surrogates kept as three-byte sequences. Written
// here because the system's converter replaces them, and with them the
// evidence that the value was not valid.
std::string utf8_keeping_lone_surrogates(std::wstring_view wide) {
  std::string out;
  out.reserve(wide.size());
  for (std::size_t i = 0; i < wide.size(); ++i) {
    const char32_t unit = wide[i];
    const bool high = unit >= 0xd800 && unit <= 0xdbff;
    if (high && i + 1 < wide.size() && wide[i + 1] >= 0xdc00 && wide[i + 1] <= 0xdfff) {
      append_code_point(out, 0x10000 + ((unit - 0xd800) << 10) + (wide[i + 1] - 0xdc00));
      ++i;
    } else {
      append_code_point(out, unit);
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> environment_value(std::string_view name) {
  const std::wstring wide_name(name.begin(), name.end());  // names are ASCII
  std::wstring value(256, L'\0');
  for (;;) {
    SetLastError(ERROR_SUCCESS);
    const DWORD length =
        GetEnvironmentVariableW(wide_name.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (length == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (length < value.size()) {
      value.resize(length);
      return utf8_keeping_lone_surrogates(value);
    }
    value.assign(length, L'\0');  // the size asked for, terminator included
  }
}

}  // namespace nimbrel::common
