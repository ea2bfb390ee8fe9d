// Little-endian integers as ZIP archives store them.
#pragma once

#include <cstdint>

namespace nimbrel::common::detail {

inline std::uint16_t le16(const std::uint8_t* at) {
  return static_cast<std::uint16_t>(at[0] | (at[1] << 8));
}

inline std::uint32_t le32(const std::uint8_t* at) {
  return static_cast<std::uint32_t>(le16(at)) | (static_cast<std::uint32_t>(le16(at + 2)) << 16);
}

}  // namespace nimbrel::common::detail
