/*
 * Turns nimbrel-cloud-sim's arguments into Options, a request for help, or an error text that
 * names the option at fault. Arguments are read in order; an option that takes a value consumes
 * the next argument, and port and number values are checked for range as they come. Most repeated
 * options replace the earlier value, while lists of failing sites add up. Site numbers are checked
 * only after the loop, because --site-ports may come after them.
 */
#include "command_line.hpp"

#include <charconv>
#include <limits>

namespace nimbrel::cloud_sim {
namespace {

// Example: option "--interval" with text "12x" stops the parse at 'x', giving --interval: "12x" is
// not a number from 0 to 4294967295. Empty text, a sign that from_chars does not take, and
// overflow fail in the same way.
template <typename Number>
std::expected<Number, std::string> parse_number(const std::string& option, std::string_view text,
                                                Number minimum) {
  Number value{};
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc{} || end != text.data() + text.size() || value < minimum) {
    return std::unexpected(option + ": \"" + std::string(text) + "\" is not a number from " +
                           std::to_string(minimum) + " to " +
                           std::to_string(std::numeric_limits<Number>::max()));
  }
  return value;
}

// "1,,3" gives "1", "" and "3"; empty text gives one empty part. Empty parts fail in parse_number.
std::vector<std::string_view> split_commas(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t end = text.find(',', start);
    // When no comma is left, npos as the count takes the rest of the text.
    parts.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

}  // namespace

std::string usage_text() {
  return R"(Usage: nimbrel-cloud-sim --state DIR [options]

Plays the customer portal, the sites and the release store on 127.0.0.1 over HTTPS.

  --state DIR                    folder for the CA, keys, store objects and addresses.json
  --portal-port N                port of the customer portal (0 = a free port, the default)
  --store-port N                 port of the release store
  --site-ports N,N,...           one site per port (default 0,0,0: three sites)
  --config FILE                  client ids and their sites, interval, code lifetime (JSON)
  --release-key FILE             Ed25519 private key (PEM) that signs installer archives
                                 (default: DIR/release-key.pem, created on first start)
  --interval N                   seconds between token requests the sites ask for (default 1)
  --code-lifetime N              seconds a device code stays valid (default 600)
  --service-exe FILE             program published as service.exe (default: the demo service)
  --service-version X.Y.Z        version of the service archive (default 1.0.0)
  --installer-exe FILE           program published as installer.exe (default: the demo service)
  --installer-version X.Y.Z      version of the installer archive (default: this build's)
  --fault-portal-error           the portal answers the site list with 500
  --fault-store-empty            the store lists and serves no object
  --fault-registration-no-data LIST
                                 sites (numbers from 1, or "all") whose registration answers
                                 messages and no data
  --help                         this text

Faults can also be switched while running: POST /sim/faults on the portal.
)";
}

std::expected<std::variant<Options, ShowHelp>, std::string> parse_command_line(
    const std::vector<std::string>& arguments) {
  Options options;
  bool all_sites_fail_registration = false;
  std::vector<std::size_t> failing_sites;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& option = arguments[i];
    // Advances i, so the loop skips the value it has just consumed.
    auto value = [&]() -> std::expected<std::string, std::string> {
      if (i + 1 >= arguments.size()) return std::unexpected(option + " needs a value");
      return arguments[++i];
    };
    auto port = [&](std::uint16_t& target) -> std::expected<void, std::string> {
      auto text = value();
      if (!text) return std::unexpected(text.error());
      auto number = parse_number<std::uint16_t>(option, *text, 0);
      if (!number) return std::unexpected(number.error());
      target = *number;
      return {};
    };

    // A default-constructed step holds success, so the branches that never set it pass the check
    // at the end of the loop.
    std::expected<void, std::string> step;
    // Help is answered at once, even when later arguments are wrong.
    if (option == "--help" || option == "-h") {
      return ShowHelp{};
    } else if (option == "--state") {
      auto text = value();
      if (!text) return std::unexpected(text.error());
      options.state_dir = *text;
    } else if (option == "--portal-port") {
      step = port(options.portal_port);
    } else if (option == "--store-port") {
      step = port(options.store_port);
    } else if (option == "--site-ports") {
      auto text = value();
      if (!text) return std::unexpected(text.error());
      // The given list replaces the default three sites: "--site-ports 0" gives one site.
      options.site_ports.clear();
      for (auto part : split_commas(*text)) {
        auto number = parse_number<std::uint16_t>(option, part, 0);
        if (!number) return std::unexpected(number.error());
        options.site_ports.push_back(*number);
      }
    } else if (option == "--config" || option == "--release-key" || option == "--service-exe" ||
               option == "--installer-exe") {
      auto text = value();
      if (!text) return std::unexpected(text.error());
      if (option == "--config") options.config_file = *text;
      if (option == "--release-key") options.release_key_file = *text;
      if (option == "--service-exe") options.service_exe = *text;
      if (option == "--installer-exe") options.installer_exe = *text;
    } else if (option == "--service-version" || option == "--installer-version") {
      auto text = value();
      if (!text) return std::unexpected(text.error());
      (option == "--service-version" ? options.service_version : options.installer_version) = *text;
    } else if (option == "--interval") {
      auto text = value();
      if (!text) return std::unexpected(text.error());
      auto number = parse_number<std::uint32_t>(option, *text, 0);
      if (!number) return std::unexpected(number.error());
      options.interval_seconds = *number;
    } else if (option == "--code-lifetime") {
      auto text = value();
      if (!text) return std::unexpected(text.error());
      // A code lifetime must be at least 1 second, while the interval may be 0.
      auto number = parse_number<std::uint32_t>(option, *text, 1);
      if (!number) return std::unexpected(number.error());
      options.code_lifetime = std::chrono::seconds(*number);
    } else if (option == "--fault-portal-error") {
      options.faults.portal_error = true;
    } else if (option == "--fault-store-empty") {
      options.faults.store_empty = true;
    } else if (option == "--fault-registration-no-data") {
      auto text = value();
      if (!text) return std::unexpected(text.error());
      // "all" counts only as the whole value, and is applied after the loop, once the number of
      // sites is final.
      if (*text == "all") {
        all_sites_fail_registration = true;
      } else {
        for (auto part : split_commas(*text)) {
          auto number = parse_number<std::size_t>(option, part, 1);
          if (!number) return std::unexpected(number.error());
          failing_sites.push_back(*number);
        }
      }
    } else {
      return std::unexpected("unknown argument \"" + option + "\"");
    }
    if (!step) return std::unexpected(step.error());
  }

  if (options.state_dir.empty()) return std::unexpected(std::string("--state DIR is required"));
  // Site numbers are checked here, once the number of sites is known.
  for (std::size_t number : failing_sites) {
    // Example: with --site-ports 0,0, the number 3 gives "there is no site 3". Numbers below 1
    // were already refused by parse_number.
    if (number > options.site_ports.size()) {
      return std::unexpected("--fault-registration-no-data: there is no site " +
                             std::to_string(number));
    }
    // A set, so a site named twice is stored once.
    options.faults.registration_no_data.insert(number);
  }
  if (all_sites_fail_registration) {
    for (std::size_t number = 1; number <= options.site_ports.size(); ++number) {
      options.faults.registration_no_data.insert(number);
    }
  }
  return options;
}

}  // namespace nimbrel::cloud_sim
