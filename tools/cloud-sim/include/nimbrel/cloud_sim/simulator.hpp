// The cloud simulator: every outside party of the installer on 127.0.0.1,
// over HTTPS — the customer portal, the sites' authorization and registration
// servers, and the release store. Tests start it in-process; the
// nimbrel-cloud-sim program wraps it for people and scripts.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace nimbrel::cloud_sim {

using Clock = std::function<std::chrono::steady_clock::time_point()>;

// The client id the portal knows when no configuration file is given.
inline constexpr std::string_view kDefaultClientId = "6f1c2a9e-4b7d-4e3a-9c51-8d2e0b7a4f36";
inline constexpr std::string_view kDefaultServiceVersion = "1.0.0";

// Switches that make one party misbehave, for end-to-end fault tests.
struct Faults {
  bool portal_error = false;  // the site list is answered with status 500
  bool store_empty = false;   // the store lists no object and serves none
  // Site numbers (from 1, in the order of Addresses::sites) whose
  // registration answers messages and no data.
  std::set<std::size_t> registration_no_data;

  friend bool operator==(const Faults&, const Faults&) = default;
};

struct Options {
  std::filesystem::path state_dir;
  std::uint16_t portal_port = 0;  // 0: a free port
  std::uint16_t store_port = 0;
  std::vector<std::uint16_t> site_ports{0, 0, 0};  // one site per entry
  std::optional<std::filesystem::path> config_file;
  // An Ed25519 private key (PEM) that signs installer archives; by default
  // release-key.pem in the state folder, created on first start.
  std::optional<std::filesystem::path> release_key_file;
  // Override the configuration file's values.
  std::optional<std::uint32_t> interval_seconds;
  std::optional<std::chrono::seconds> code_lifetime;
  // Published as service.exe and installer.exe; empty: the demo service built
  // with this project.
  std::filesystem::path service_exe;
  std::filesystem::path installer_exe;
  std::string service_version = std::string(kDefaultServiceVersion);
  std::string installer_version;  // empty: the installer version of this build
  Faults faults;
  Clock clock;  // empty: std::chrono::steady_clock::now
  // Receives one line per request served: server, method, path, status.
  std::function<void(const std::string&)> request_log;
};

struct Addresses {
  std::string portal_url;                       // "https://127.0.0.1:PORT"
  std::string store_url;                        // "https://127.0.0.1:PORT"
  std::vector<std::string> sites;               // "127.0.0.1:PORT", as the portal lists them
  std::vector<std::string> verification_pages;  // "https://127.0.0.1:PORT/device", per site
  std::vector<std::string> client_ids;          // the ones the portal knows
  std::filesystem::path ca_file;                // PEM of the authority to trust
  std::string release_public_key;               // Base64 of the 32-byte Ed25519 key
  std::vector<std::string> store_keys;          // the archives published at start
  // Not written to addresses.json: store objects the installer would refuse
  // ("key: reason"), such as archives kept from a run with an older format.
  std::vector<std::string> refused_store_objects;
};

// The addresses as the JSON object written to addresses.json.
std::string addresses_json(const Addresses& addresses);

// The demo service program built with this project.
std::filesystem::path default_demo_service_path();

class Simulator {
 public:
  // Prepares the state folder (authority, release key, store) and starts
  // every server. The error text names what failed.
  static std::expected<std::unique_ptr<Simulator>, std::string> start(Options options);

  ~Simulator();
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  const Addresses& addresses() const;
  Faults faults() const;
  void set_faults(const Faults& faults);

  // Stops every server and waits for their threads; called by the destructor.
  void stop();

  struct State;

 private:
  explicit Simulator(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace nimbrel::cloud_sim
