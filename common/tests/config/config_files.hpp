// Small file helpers and sample configurations shared by the configuration
// file tests.
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "nimbrel/common/config.hpp"

namespace nimbrel::common::testing {

inline void write_bytes(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The names in a folder, sorted.
inline std::vector<std::string> names_in(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

inline NimbrelConfig one_site_config() {
  return NimbrelConfig{
      .client_id = "3f2b6c1e-8a4d-4e5f-9b7a-1c2d3e4f5a6b",
      .display_name = "Main office",
      .port = 8443,
      .ip = IpAddr::v4({192, 168, 1, 10}),
      .allowed_sites = {{.fqdn = "app.example.com", .public_key = "MCowBQYDK2VwAyEA"}},
  };
}

// one_site_config() as the file holds it.
inline constexpr std::string_view kOneSiteFile =
    "{\n"
    "  \"client_id\": \"3f2b6c1e-8a4d-4e5f-9b7a-1c2d3e4f5a6b\",\n"
    "  \"display_name\": \"Main office\",\n"
    "  \"port\": 8443,\n"
    "  \"ip\": \"192.168.1.10\",\n"
    "  \"allowed_sites\": [\n"
    "    {\n"
    "      \"fqdn\": \"app.example.com\",\n"
    "      \"public_key\": \"MCowBQYDK2VwAyEA\"\n"
    "    }\n"
    "  ]\n"
    "}";

}  // namespace nimbrel::common::testing
