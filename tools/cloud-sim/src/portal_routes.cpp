// The customer portal: the site list per client id, and the simulator's own
// status and fault switches.
#include <algorithm>
#include <cctype>

#include "sim_state.hpp"

namespace nimbrel::cloud_sim {
namespace {

using json = nlohmann::ordered_json;

bool same_client_id(std::string_view a, std::string_view b) {
  // Client ids are UUIDs, whose hex digits may come in either case.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

void send_json(httplib::Response& response, int status, const json& body) {
  response.status = status;
  response.set_content(body.dump(), "application/json");
}

}  // namespace

void add_portal_routes(Simulator::State& state, httplib::Server& server) {
  server.Get(R"(/api/customer/fqdns/([^/]+))",
             [&state](const httplib::Request& request, httplib::Response& response) {
               // The fault switch is checked before any lookup, so every client id gets the 500
               // while it is on.
               if (state.current_faults().portal_error) {
                 send_json(response, 500, json{{"error", "the portal failed (simulated fault)"}});
                 return;
               }
               // The capture is the single path segment that follows the prefix.
               const std::string client_id = request.matches[1];
               // A linear scan: the first client whose id matches, ignoring case, answers.
               for (const auto& client : state.clients) {
                 if (same_client_id(client.client_id, client_id)) {
                   send_json(response, 200, json(client.sites));
                   return;
                 }
               }
               send_json(response, 404, json{{"error", "unknown client id"}});
             });

  server.Get("/sim/registrations", [&state](const httplib::Request&, httplib::Response& response) {
    json list = json::array();
    // The lock is held while the list is built, so registrations added meanwhile wait until it is
    // complete.
    std::lock_guard lock(state.mutex);
    for (const auto& registration : state.registrations) {
      list.push_back(registration_json(registration));
    }
    send_json(response, 200, list);
  });

  server.Get("/sim/faults", [&state](const httplib::Request&, httplib::Response& response) {
    send_json(response, 200, faults_json(state.current_faults()));
  });

  server.Post("/sim/faults",
              [&state](const httplib::Request& request, httplib::Response& response) {
                // The lock is held across reading, validating and replacing, so concurrent updates
                // apply one after the other, each starting from the faults the previous one left.
                std::lock_guard lock(state.mutex);
                // update_faults receives the current faults, the request body and the number of
                // sites; on an error, state.faults stays as it was.
                auto updated = update_faults(state.faults, request.body, state.sites.size());
                if (!updated) {
                  send_json(response, 400, json{{"error", updated.error()}});
                  return;
                }
                state.faults = *updated;
                // The response echoes the faults now in force.
                send_json(response, 200, faults_json(state.faults));
              });
}

}  // namespace nimbrel::cloud_sim
