/*
 * Helpers the simulator's servers share: a locked read of the fault switches, the request log
 * line, the UTC time text used in registrations, and the JSON forms of registrations, faults and
 * the address file. update_faults works on a copy of the faults passed to it and returns the
 * changed copy. A rejected body therefore leaves the caller's value untouched, and a valid one is
 * applied member by member.
 */
#include "sim_state.hpp"

#include <time.h>

#include <chrono>

namespace nimbrel::cloud_sim {

using json = nlohmann::ordered_json;

Faults Simulator::State::current_faults() const {
  // Returns a copy taken under the mutex, so callers can test it after the lock is released, even
  // while other threads change the faults.
  std::lock_guard lock(mutex);
  return faults;
}

void Simulator::State::log_request(const std::string& server, const httplib::Request& request,
                                   const httplib::Response& response) const {
  // When no log callback is set, nothing is formatted at all.
  if (!options.request_log) return;
  // The path only: queries and bodies may carry user codes, device codes or tokens.
  options.request_log(server + " " + request.method + " " + request.path + " " +
                      std::to_string(response.status));
}

std::string utc_now_text() {
  std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm utc{};
  // gmtime_r is the reentrant form, which matters because several server threads may ask for the
  // time at once.
  gmtime_r(&now, &utc);
  char text[32];
  // The format always produces 20 characters plus the terminator, so the 32-byte buffer is large
  // enough.
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

json registration_json(const Registration& registration) {
  return json{{"site", registration.site},
              {"client_id", registration.client_id},
              {"displayName", registration.display_name},
              {"hostAddress", registration.host_address},
              {"hostPort", registration.host_port},
              {"publicKey", registration.public_key},
              {"date", registration.date}};
}

json faults_json(const Faults& faults) {
  return json{{"portal_error", faults.portal_error},
              {"store_empty", faults.store_empty},
              {"registration_no_data", faults.registration_no_data}};
}

std::expected<Faults, std::string> update_faults(Faults faults, std::string_view body,
                                                 std::size_t site_count) {
  json document = json::parse(body, nullptr, false);
  // A body that is not JSON and a body that is JSON but not an object get the same error.
  if (document.is_discarded() || !document.is_object()) {
    return std::unexpected(std::string("the body must be a JSON object"));
  }
  for (const auto& [name, value] : document.items()) {
    if (name == "portal_error" || name == "store_empty") {
      if (!value.is_boolean()) return std::unexpected("\"" + name + "\" must be true or false");
      (name == "portal_error" ? faults.portal_error : faults.store_empty) = value.get<bool>();
    } else if (name == "registration_no_data") {
      if (!value.is_array()) {
        return std::unexpected(std::string("\"registration_no_data\" must list site numbers"));
      }
      // The list replaces the old set instead of adding to it. Duplicates collapse, so [2, 2]
      // marks site 2 once, and [] clears the fault for every site.
      std::set<std::size_t> sites;
      for (const auto& number : value) {
        // 0 is refused because sites are numbered from 1; with three sites, 4 is out of range.
        if (!number.is_number_unsigned() || number.get<std::uint64_t>() == 0 ||
            number.get<std::uint64_t>() > site_count) {
          return std::unexpected("site numbers run from 1 to " + std::to_string(site_count));
        }
        sites.insert(number.get<std::size_t>());
      }
      faults.registration_no_data = std::move(sites);
    } else {
      return std::unexpected("unknown fault \"" + name + "\"");
    }
  }
  return faults;
}

std::string addresses_json(const Addresses& addresses) {
  json document{{"portal", addresses.portal_url},
                {"store", addresses.store_url},
                {"sites", addresses.sites},
                {"verification_pages", addresses.verification_pages},
                {"client_ids", addresses.client_ids},
                {"ca_file", addresses.ca_file.string()},
                {"release_public_key", addresses.release_public_key},
                {"store_keys", addresses.store_keys}};
  // Pretty-printed with a two-space indent and ended with a newline.
  return document.dump(2) + "\n";
}

}  // namespace nimbrel::cloud_sim
