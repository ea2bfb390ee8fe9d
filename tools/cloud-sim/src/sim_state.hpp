// What the simulator's servers share while they run.
#pragma once

#include <httplib.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "device_grants.hpp"
#include "nimbrel/cloud_sim/simulator.hpp"
#include "sim_config.hpp"

namespace nimbrel::cloud_sim {

// One connector registered with a site. The token it presented is not kept.
struct Registration {
  std::string site;
  std::string client_id;
  std::string display_name;
  std::string host_address;
  std::uint16_t host_port;
  std::string public_key;
  std::string date;
};

struct SiteState {
  std::size_t number;   // from 1
  std::string address;  // "127.0.0.1:PORT"
  std::string public_key;
  DeviceGrants grants;
};

struct RunningServer {
  std::string name;
  std::unique_ptr<httplib::SSLServer> server;
  int port = 0;
  std::thread thread;
  std::atomic<bool> finished{false};
};

struct Simulator::State {
  Options options;
  Addresses addresses;
  std::filesystem::path store_dir;
  std::vector<ClientSites> clients;
  std::vector<std::unique_ptr<SiteState>> sites;
  std::vector<std::unique_ptr<RunningServer>> servers;

  mutable std::mutex mutex;  // guards faults and registrations
  Faults faults;
  std::vector<Registration> registrations;

  Faults current_faults() const;
  void log_request(const std::string& server, const httplib::Request& request,
                   const httplib::Response& response) const;
};

// The current time as RFC 3339 UTC, for the dates of registration messages.
std::string utc_now_text();

nlohmann::ordered_json registration_json(const Registration& registration);
nlohmann::ordered_json faults_json(const Faults& faults);
// Applies the members present in `body` to `faults`: "portal_error" and
// "store_empty" (booleans), "registration_no_data" (site numbers from 1).
std::expected<Faults, std::string> update_faults(Faults faults, std::string_view body,
                                                 std::size_t site_count);

void add_portal_routes(Simulator::State& state, httplib::Server& server);
void add_site_routes(Simulator::State& state, SiteState& site, httplib::Server& server);
void add_store_routes(Simulator::State& state, httplib::Server& server);

}  // namespace nimbrel::cloud_sim
