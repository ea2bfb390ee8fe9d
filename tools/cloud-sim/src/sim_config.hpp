// The simulator's configuration file: which sites the portal lists for which
// client id, and the device grant's timing.
//
//   {
//     "clients": {"<client id>": ["@site1", "@site2", "other.example:443"]},
//     "interval": 1,
//     "code_lifetime": 600
//   }
//
// "@siteN" stands for the address of this process's site N (from 1), whose
// port is only known once it listens. Every member is optional.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nimbrel::cloud_sim {

struct ClientSites {
  std::string client_id;
  std::vector<std::string> sites;
};

struct SimConfig {
  std::vector<ClientSites> clients;
  std::optional<std::uint32_t> interval_seconds;
  std::optional<std::uint32_t> code_lifetime_seconds;
};

// The default: `kDefaultClientId` with every site of this process.
SimConfig default_sim_config(std::size_t site_count);

std::expected<SimConfig, std::string> parse_sim_config(std::string_view text);
std::expected<SimConfig, std::string> read_sim_config(const std::filesystem::path& file);

// Replaces "@siteN" by `site_addresses[N - 1]`; a number out of range is an error.
std::expected<std::vector<ClientSites>, std::string> resolve_site_placeholders(
    const std::vector<ClientSites>& clients, const std::vector<std::string>& site_addresses);

}  // namespace nimbrel::cloud_sim
