// nimbrel-cloud-sim: the cloud simulator as a program for people and scripts.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <string>
#include <vector>

#include "command_line.hpp"
#include "nimbrel/cloud_sim/simulator.hpp"

namespace {

void print_line(const std::string& line) {
  // One call per line keeps lines from the server threads whole.
  std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void print_addresses(const nimbrel::cloud_sim::Addresses& addresses,
                     const std::filesystem::path& addresses_file) {
  print_line("Nimbrel cloud simulator");
  print_line("  customer portal:    " + addresses.portal_url);
  print_line("  release store:      " + addresses.store_url);
  for (std::size_t i = 0; i < addresses.sites.size(); ++i) {
    print_line("  site " + std::to_string(i + 1) + ":             " + addresses.sites[i] +
               "  (verification page " + addresses.verification_pages[i] + ")");
  }
  for (const auto& client_id : addresses.client_ids)
    print_line("  client id:          " + client_id);
  print_line("  CA certificate:     " + addresses.ca_file.string());
  print_line("  release public key: " + addresses.release_public_key);
  for (const auto& key : addresses.store_keys) print_line("  store object:       " + key);
  for (const auto& refused : addresses.refused_store_objects) {
    print_line("  warning: the installer will refuse the store object " + refused +
               " (delete it and restart to have it rebuilt and signed again)");
  }
  print_line("  addresses file:     " + addresses_file.string());
  print_line("Serving; Ctrl+C stops.");
}

}  // namespace

int main(int argc, char** argv) {
  using namespace nimbrel::cloud_sim;
  auto parsed = parse_command_line(std::vector<std::string>(argv + 1, argv + argc));
  if (!parsed) {
    std::fprintf(stderr, "nimbrel-cloud-sim: %s\n\n%s", parsed.error().c_str(),
                 usage_text().c_str());
    return 2;
  }
  if (std::holds_alternative<ShowHelp>(*parsed)) {
    std::fputs(usage_text().c_str(), stdout);
    return 0;
  }
  Options options = std::get<Options>(std::move(*parsed));
  options.request_log = print_line;

  // Blocked before any server thread exists, so every thread inherits the
  // mask and the signals wait for sigwait below.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // A shell starts background jobs with SIGINT ignored, and an ignored signal
  // never becomes pending: restore the default so sigwait receives it.
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  // A client that hangs up mid-answer must not end the process.
  signal(SIGPIPE, SIG_IGN);

  auto simulator = Simulator::start(options);
  if (!simulator) {
    std::fprintf(stderr, "nimbrel-cloud-sim: %s\n", simulator.error().c_str());
    return 1;
  }
  print_addresses((*simulator)->addresses(),
                  std::filesystem::absolute(options.state_dir) / "addresses.json");

  int received = 0;
  sigwait(&stop_signals, &received);
  print_line(std::string("Stopping (") + (received == SIGINT ? "SIGINT" : "SIGTERM") + ")");
  (*simulator)->stop();
  return 0;
}
