// What the tests read from a built 64-bit Windows program's file: the DLLs
// it delay-loads and its load configuration. binutils' objdump (2.40) shows
// neither: GNU ld leaves the delay import directory empty (the descriptors
// that MinGW's delay-load libraries bring are found by their shape instead)
// and objdump does not decode the load configuration.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace nimbrel::test {

struct LoadConfig {
  std::uint32_t directory_size = 0;  // the size the image's directory entry gives
  std::uint32_t size = 0;            // the structure's own Size field
  std::uint16_t dependent_load_flags = 0;
};

struct PeImage {
  // The DLL names of the delay import descriptors, lower case, each once.
  std::vector<std::string> delay_loaded_dlls;
  // Empty when the image's load configuration directory is empty.
  std::optional<LoadConfig> load_config;
  // The checksum the header gives, and the one the file's bytes give.
  std::uint32_t header_checksum = 0;
  std::uint32_t file_checksum = 0;
};

// Reads a PE32+ image; an error names what is wrong with the file.
std::expected<PeImage, std::string> read_pe_image(const std::filesystem::path& file);

}  // namespace nimbrel::test
