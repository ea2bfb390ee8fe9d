// What every fuzz target uses to state a property of the reader it drives.
// A property that fails is a fault like a crash: the message goes to standard
// error and the process aborts, so libFuzzer keeps the input as a crash file.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace nimbrel::fuzz {

[[noreturn]] inline void property_failed(std::string_view what) {
  std::fprintf(stderr, "property failed: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

inline void require(bool holds, std::string_view what) {
  if (!holds) property_failed(what);
}

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace nimbrel::fuzz
