/*
 * Starts the simulator. It fills in option defaults, then prepares the state folder: a certificate
 * authority, a release signing key and the store contents. Next it binds a TLS server on the
 * loopback address for the portal, the store and each site. Every port is bound before any route
 * is added, because the sites' real addresses replace the "@siteN" placeholders and go into the
 * published addresses. The routes share one State, which the Simulator then owns along with the
 * server threads; stop and the destructor halt and join those threads. Once all servers run, the
 * addresses are written to addresses.json in the state folder.
 */
#include "nimbrel/cloud_sim/simulator.hpp"

#include <chrono>
#include <system_error>
#include <thread>

#include "files.hpp"
#include "nimbrel/common/build_config.hpp"
#include "release_signing.hpp"
#include "sim_state.hpp"
#include "store_content.hpp"
#include "tls_material.hpp"

namespace nimbrel::cloud_sim {
namespace fs = std::filesystem;

namespace {

constexpr const char* kLoopback = "127.0.0.1";
constexpr std::uint32_t kDefaultIntervalSeconds = 1;
constexpr std::uint32_t kDefaultCodeLifetimeSeconds = 600;
// Idle connections are closed this soon, so that stopping never waits long.
constexpr time_t kKeepAliveSeconds = 2;

std::expected<std::unique_ptr<RunningServer>, std::string> bind_server(std::string name,
                                                                       std::uint16_t port,
                                                                       const CertifiedKey& tls) {
  auto running = std::make_unique<RunningServer>();
  running->name = std::move(name);
  running->server = std::make_unique<httplib::SSLServer>(tls.certificate.get(), tls.key.get());
  // An invalid server means the certificate or key could not be set up, so nothing further is
  // tried with it.
  if (!running->server->is_valid()) {
    return std::unexpected("cannot set up TLS for the " + running->name);
  }
  running->server->set_keep_alive_timeout(kKeepAliveSeconds);
  if (port == 0) {
    running->port = running->server->bind_to_any_port(kLoopback);
  } else if (running->server->bind_to_port(kLoopback, port)) {
    running->port = port;
  } else {
    // -1 marks a failed fixed-port bind, so the check below covers both branches.
    running->port = -1;
  }
  // Catches both a failed bind_to_any_port and the -1 set above; the message shows the port that
  // was asked for, which may be 0.
  if (running->port <= 0) {
    return std::unexpected("cannot listen on " + std::string(kLoopback) + ":" +
                           std::to_string(port) + " for the " + running->name);
  }
  return running;
}

std::string host_port(const RunningServer& server) {
  return std::string(kLoopback) + ":" + std::to_string(server.port);
}

}  // namespace

fs::path default_demo_service_path() {
  return NIMBREL_DEMO_SERVICE_PATH;
}

Simulator::Simulator(std::unique_ptr<State> state) : state_(std::move(state)) {}

// Stopping here ensures no server thread outlives the State that its routes and logger refer to.
Simulator::~Simulator() {
  stop();
}

const Addresses& Simulator::addresses() const {
  return state_->addresses;
}

Faults Simulator::faults() const {
  return state_->current_faults();
}

// Replaces all faults at once, under the same mutex that the routes read through current_faults.
void Simulator::set_faults(const Faults& faults) {
  std::lock_guard lock(state_->mutex);
  state_->faults = faults;
}

// Only servers with a joinable thread are stopped. A second stop, such as the destructor's after
// an explicit stop, therefore does nothing.
void Simulator::stop() {
  for (auto& running : state_->servers) {
    if (running->thread.joinable()) {
      running->server->stop();
      running->thread.join();
    }
  }
}

std::expected<std::unique_ptr<Simulator>, std::string> Simulator::start(Options options) {
  auto state = std::make_unique<State>();
  if (options.state_dir.empty()) return std::unexpected(std::string("no state folder given"));
  if (options.site_ports.empty())
    return std::unexpected(std::string("at least one site is needed"));
  // Device grants read time through this clock; a clock supplied by the caller is kept as given.
  if (!options.clock) options.clock = [] { return std::chrono::steady_clock::now(); };
  if (options.service_exe.empty()) options.service_exe = default_demo_service_path();
  if (options.installer_exe.empty()) options.installer_exe = default_demo_service_path();
  if (options.installer_version.empty()) {
    options.installer_version = std::string(build::kInstallerVersion);
  }

  std::error_code error;
  // Made absolute so that later paths, such as ca_file in addresses.json, do not depend on the
  // working directory.
  options.state_dir = fs::absolute(options.state_dir, error);
  fs::create_directories(options.state_dir, error);
  if (error) {
    return std::unexpected("cannot create " + options.state_dir.string() + ": " + error.message());
  }

  // A config file replaces the default client list entirely; its clients are not merged with the
  // default one.
  SimConfig config = default_sim_config(options.site_ports.size());
  if (options.config_file) {
    auto read = read_sim_config(*options.config_file);
    if (!read) return std::unexpected(read.error());
    config = std::move(*read);
  }
  GrantSettings grant_settings;
  // An option wins over the file, and the file wins over the built-in default. With no option and
  // "interval": 3 in the file, the interval is 3; with neither, it is 1.
  grant_settings.interval_seconds =
      options.interval_seconds.value_or(config.interval_seconds.value_or(kDefaultIntervalSeconds));
  grant_settings.code_lifetime = options.code_lifetime.value_or(
      std::chrono::seconds(config.code_lifetime_seconds.value_or(kDefaultCodeLifetimeSeconds)));
  // Checked here because an option can carry a zero or negative lifetime, which the config parser
  // would never let through.
  if (grant_settings.code_lifetime.count() <= 0) {
    return std::unexpected(std::string("the code lifetime must be at least one second"));
  }

  const fs::path ca_dir = options.state_dir / "ca";
  auto authority = load_or_create_authority(ca_dir);
  if (!authority) return std::unexpected(authority.error());
  auto tls = issue_loopback_certificate(*authority);
  if (!tls) return std::unexpected(tls.error());

  const fs::path release_key_file =
      options.release_key_file.value_or(options.state_dir / "release-key.pem");
  auto release_key =
      load_or_create_ed25519_key(release_key_file, !options.release_key_file.has_value());
  if (!release_key) return std::unexpected(release_key.error());
  auto release_public_key = ed25519_public_key_base64(release_key->get());
  if (!release_public_key) return std::unexpected(release_public_key.error());

  state->store_dir = options.state_dir / "store";
  StoreContent content{options.service_exe, options.service_version, options.installer_exe,
                       options.installer_version};
  // The store is filled before any server listens, so the very first listing already sees the
  // archives.
  auto published = populate_store(state->store_dir, options.state_dir / "staging", content,
                                  release_signer(release_key_file));
  if (!published) return std::unexpected(published.error());

  // Bind every port first: the sites' addresses go into the portal's list.
  auto portal = bind_server("portal", options.portal_port, *tls);
  if (!portal) return std::unexpected(portal.error());
  auto store = bind_server("store", options.store_port, *tls);
  if (!store) return std::unexpected(store.error());
  std::vector<std::string> site_addresses;
  for (std::size_t i = 0; i < options.site_ports.size(); ++i) {
    auto site_server = bind_server("site " + std::to_string(i + 1), options.site_ports[i], *tls);
    if (!site_server) return std::unexpected(site_server.error());
    // The bound port is only known now, so the server's name switches from its index ("site 1") to
    // its address.
    const std::string address = host_port(**site_server);
    site_server.value()->name = "site " + address;
    site_addresses.push_back(address);

    auto site_key = load_or_create_ed25519_key(
        options.state_dir / "sites" / ("site-" + std::to_string(i + 1) + "-key.pem"), true);
    if (!site_key) return std::unexpected(site_key.error());
    auto site_public_key = public_key_info_base64(site_key->get());
    if (!site_public_key) return std::unexpected(site_public_key.error());
    // SiteState holds a mutex: built in place, never moved.
    state->sites.emplace_back(new SiteState{i + 1, address, *site_public_key,
                                            DeviceGrants(grant_settings, options.clock)});
    // Site servers are pushed in the same order as sites, so servers[i] belongs to site i until
    // the portal and store are inserted in front below.
    state->servers.push_back(std::move(*site_server));
  }

  // Needs every site address, hence it runs after the loop; an "@siteN" beyond the number of sites
  // aborts the start.
  auto clients = resolve_site_placeholders(config.clients, site_addresses);
  if (!clients) return std::unexpected(clients.error());
  state->clients = std::move(*clients);

  Addresses& addresses = state->addresses;
  addresses.portal_url = "https://" + host_port(**portal);
  addresses.store_url = "https://" + host_port(**store);
  addresses.sites = site_addresses;
  for (const auto& site : site_addresses) {
    addresses.verification_pages.push_back("https://" + site + "/device");
  }
  for (const auto& client : state->clients) addresses.client_ids.push_back(client.client_id);
  addresses.ca_file = ca_dir / "ca-cert.pem";
  addresses.release_public_key = *release_public_key;
  addresses.store_keys = {service_archive_key(options.service_version),
                          installer_archive_key(options.installer_version)};
  // Computed only after store_keys and release_public_key are set, since it takes both.
  addresses.refused_store_objects =
      archives_not_verified(state->store_dir, addresses.store_keys, addresses.release_public_key);

  // Faults are copied out before options is moved into the state.
  state->faults = options.faults;
  state->options = std::move(options);
  add_portal_routes(*state, *portal.value()->server);
  add_store_routes(*state, *store.value()->server);
  // Must run before the insertions below, while servers[i] still pairs with sites[i].
  for (std::size_t i = 0; i < state->sites.size(); ++i) {
    add_site_routes(*state, *state->sites[i], *state->servers[i]->server);
  }
  // Inserting the store and then the portal at the front leaves the order portal, store, site 1,
  // site 2, and so on.
  state->servers.insert(state->servers.begin(), std::move(*store));
  state->servers.insert(state->servers.begin(), std::move(*portal));

  // The logger holds a reference to the heap-allocated State, which stays put when the unique_ptr
  // passes to the Simulator.
  State& shared = *state;
  for (auto& running : state->servers) {
    running->server->set_logger([&shared, name = running->name](const httplib::Request& request,
                                                                const httplib::Response& response) {
      shared.log_request(name, request, response);
    });
  }

  // From here on the simulator owns the threads, and its destructor stops them.
  std::unique_ptr<Simulator> simulator(new Simulator(std::move(state)));
  // Threads start in list order. If one fails, the early return destroys the Simulator, whose
  // destructor stops the threads already running.
  for (auto& running : simulator->state_->servers) {
    RunningServer* server = running.get();
    server->thread = std::thread([server] {
      server->server->listen_after_bind();
      // finished lets the wait below notice an accept loop that ended at once, instead of spinning
      // forever on is_running.
      server->finished = true;
    });
    // A stop issued before the accept loop runs would be lost.
    while (!server->server->is_running() && !server->finished) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (server->finished) {
      return std::unexpected("the " + server->name + " stopped at once");
    }
  }

  const fs::path addresses_file = simulator->state_->options.state_dir / "addresses.json";
  // Written last, after every server runs, so the file only appears once its addresses answer.
  if (auto written =
          write_file_atomically(addresses_file, addresses_json(simulator->addresses()), false);
      !written) {
    return std::unexpected(written.error());
  }
  return simulator;
}

}  // namespace nimbrel::cloud_sim
