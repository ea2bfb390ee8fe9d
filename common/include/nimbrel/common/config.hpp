// The connector's folders and its configuration file.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "nimbrel/common/build_config.hpp"
#include "nimbrel/common/ip_addr.hpp"
#include "nimbrel/common/path_text.hpp"

namespace nimbrel::common {

// One site that authorized the connector.
struct AllowedSites {
  std::string fqdn;
  std::string public_key;  // as the site returned it, never interpreted

  friend bool operator==(const AllowedSites&, const AllowedSites&) = default;
};

struct NimbrelConfig {
  std::string client_id;
  std::string display_name;
  std::uint16_t port = 0;
  IpAddr ip = IpAddr::v4({0, 0, 0, 0});
  std::vector<AllowedSites> allowed_sites;

  friend bool operator==(const NimbrelConfig&, const NimbrelConfig&) = default;
};

struct ConfigFileWriteError {
  enum class Kind : std::uint8_t { WriteFailed, SerializeFailed };
  Kind kind;
  std::string cause;  // the underlying error's text

  // "Failed to write to config file: …" or "Failed to serialize config to json: …"
  std::string display() const;
};

// The product folder of the build's setting. Every path operation takes the
// product folder as a parameter so tests can work in a temporary one. On
// Windows a relative setting (the shipped one) lies under the system folder
// as Windows reports it, which no environment variable, registry value or
// user input changes: LocalSystem's profile wherever Windows is installed.
std::filesystem::path default_product_dir();

std::filesystem::path get_data_dir(
    const std::filesystem::path& product_dir = default_product_dir());
std::filesystem::path get_config_file_path(
    const std::filesystem::path& product_dir = default_product_dir());
std::filesystem::path get_certificate_directory(
    const std::filesystem::path& product_dir = default_product_dir());

// Nothing when the file cannot be read or does not parse; the reason is logged.
std::optional<NimbrelConfig> get_config(
    const std::filesystem::path& product_dir = default_product_dir());

std::expected<void, ConfigFileWriteError> write_to_config_file(
    const NimbrelConfig& config, const std::filesystem::path& product_dir = default_product_dir());

}  // namespace nimbrel::common
