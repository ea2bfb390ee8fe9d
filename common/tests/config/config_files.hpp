// Small file helpers and sample configurations shared by the configuration
// file tests.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "nimbrel/common/config.hpp"
#include "nimbrel/test/files.hpp"

namespace nimbrel::common::testing {

// Writes the file, creating the folders above it.
inline void write_bytes(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  test::write_file(path, bytes);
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
