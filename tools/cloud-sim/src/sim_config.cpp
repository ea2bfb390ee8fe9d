/*
 * Turns the simulator's JSON configuration into a SimConfig, and later swaps its "@siteN"
 * placeholders for real site addresses. read_sim_config reads the file and hands its text to
 * parse_sim_config. parse_sim_config walks the top-level members in file order and stops at the
 * first unknown or ill-typed member. It leaves absent timing members empty, so the defaults chosen
 * later still apply. default_sim_config builds the same shape without a file: one client that
 * lists every site as a placeholder. resolve_site_placeholders can only run once the sites listen,
 * because only then are their ports, and so their addresses, known.
 */
#include "sim_config.hpp"

#include <charconv>
#include <limits>
#include <nlohmann/json.hpp>

#include "files.hpp"
#include "nimbrel/cloud_sim/simulator.hpp"

namespace nimbrel::cloud_sim {
namespace {

// Keeps the clients in the order the file lists them.
using json = nlohmann::ordered_json;

// Accepts only a non-negative integer from minimum up to the uint32 maximum. A negative number, a
// fraction or a string fails is_number_unsigned, and the error names the member and its lower
// bound.
std::expected<std::uint32_t, std::string> read_seconds(const json& value, const char* name,
                                                       std::uint32_t minimum) {
  if (!value.is_number_unsigned() || value.get<std::uint64_t>() < minimum ||
      value.get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(std::string("\"") + name + "\" must be a whole number of seconds from " +
                           std::to_string(minimum));
  }
  return static_cast<std::uint32_t>(value.get<std::uint64_t>());
}

}  // namespace

SimConfig default_sim_config(std::size_t site_count) {
  ClientSites client{std::string(kDefaultClientId), {}};
  // For site_count 2 the client lists "@site1" and "@site2"; a count of 0 gives a client with no
  // sites at all.
  for (std::size_t i = 1; i <= site_count; ++i) client.sites.push_back("@site" + std::to_string(i));
  return SimConfig{{client}, std::nullopt, std::nullopt};
}

std::expected<SimConfig, std::string> parse_sim_config(std::string_view text) {
  // Parsing without exceptions: a syntax error yields a discarded value instead of throwing.
  json document = json::parse(text, nullptr, false);
  if (document.is_discarded()) return std::unexpected(std::string("not valid JSON"));
  if (!document.is_object()) return std::unexpected(std::string("the top level must be an object"));

  SimConfig config;
  // Thanks to ordered_json the members are visited in file order, so when several are wrong the
  // first one in the file is the one reported.
  for (const auto& [name, value] : document.items()) {
    if (name == "clients") {
      if (!value.is_object()) {
        return std::unexpected(std::string("\"clients\" must map client ids to lists of sites"));
      }
      for (const auto& [client_id, sites] : value.items()) {
        ClientSites client{client_id, {}};
        if (!sites.is_array()) {
          return std::unexpected("the sites of \"" + client_id + "\" must be a list");
        }
        for (const auto& site : sites) {
          if (!site.is_string()) {
            return std::unexpected("the sites of \"" + client_id + "\" must be strings");
          }
          client.sites.push_back(site.get<std::string>());
        }
        config.clients.push_back(std::move(client));
      }
    } else if (name == "interval") {
      // An interval of 0 is accepted, while a code lifetime must be at least 1 second.
      auto seconds = read_seconds(value, "interval", 0);
      if (!seconds) return std::unexpected(seconds.error());
      config.interval_seconds = *seconds;
    } else if (name == "code_lifetime") {
      auto seconds = read_seconds(value, "code_lifetime", 1);
      if (!seconds) return std::unexpected(seconds.error());
      config.code_lifetime_seconds = *seconds;
    } else {
      return std::unexpected("unknown member \"" + name + "\"");
    }
  }
  return config;
}

std::expected<SimConfig, std::string> read_sim_config(const std::filesystem::path& file) {
  auto text = read_file(file);
  if (!text) return std::unexpected(text.error());
  auto config = parse_sim_config(*text);
  // Parse errors get the file name as a prefix; errors from read_file are passed on unchanged.
  if (!config) return std::unexpected(file.string() + ": " + config.error());
  return config;
}

std::expected<std::vector<ClientSites>, std::string> resolve_site_placeholders(
    const std::vector<ClientSites>& clients, const std::vector<std::string>& site_addresses) {
  constexpr std::string_view marker = "@site";
  std::vector<ClientSites> resolved = clients;
  for (auto& client : resolved) {
    for (auto& site : client.sites) {
      // Entries that do not start with the marker, such as "other.example:443", are kept
      // unchanged.
      if (!site.starts_with(marker)) continue;
      std::size_t number = 0;
      const char* first = site.data() + marker.size();
      const char* last = site.data() + site.size();
      // For "@site12", from_chars reads 12 and stops at the end. "@site", "@site2x", "@site0", and
      // "@site3" when there are only two addresses all fail the check below.
      auto [end, error] = std::from_chars(first, last, number);
      if (first == last || error != std::errc{} || end != last || number == 0 ||
          number > site_addresses.size()) {
        return std::unexpected("\"" + site + "\" names no site of this simulator (it has " +
                               std::to_string(site_addresses.size()) + ")");
      }
      // Numbers count from 1, so "@site1" takes site_addresses[0].
      site = site_addresses[number - 1];
    }
  }
  return resolved;
}

}  // namespace nimbrel::cloud_sim
