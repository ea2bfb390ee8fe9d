// Names that no other file or folder has yet, for the download's and the
// self-update's temporary files: 16 hexadecimal digits from the system's
// random source, so that a name cannot be guessed beforehand.
#pragma once

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>

namespace nimbrel::common {

inline std::string random_name_suffix() {
  std::random_device device;
  const std::uint64_t value = (std::uint64_t{device()} << 32) | device();
  char text[17];
  std::snprintf(text, sizeof text, "%016" PRIx64, value);
  return text;
}

}  // namespace nimbrel::common
