// One site: the device authorization grant's endpoints, the verification
// page a person uses to approve or deny, and the connector registration.
#include <arpa/inet.h>

#include <cctype>
#include <limits>

#include "sim_state.hpp"

namespace nimbrel::cloud_sim {
namespace {

using json = nlohmann::ordered_json;

// The grant_type value that the token endpoint accepts, as defined for the device authorization
// grant.
constexpr std::string_view kDeviceGrantType = "urn:ietf:params:oauth:grant-type:device_code";
// The scope that authorize-device requires to be among the requested ones.
constexpr std::string_view kScope = "cloud-connect";

void send_json(httplib::Response& response, int status, const json& body) {
  response.status = status;
  response.set_content(body.dump(), "application/json");
}

// Answers carrying codes or tokens must not be kept by caches (RFC 6749 5.1).
void send_secret_json(httplib::Response& response, int status, const json& body) {
  response.set_header("Cache-Control", "no-store");
  response.set_header("Pragma", "no-cache");
  send_json(response, status, body);
}

void send_oauth_error(httplib::Response& response, std::string_view error,
                      std::string_view description) {
  // Only server_error maps to 500; invalid_request, invalid_scope and every other error answer
  // 400. All of them carry the no-store headers.
  send_secret_json(response, error == "server_error" ? 500 : 400,
                   json{{"error", error}, {"error_description", description}});
}

bool is_form(const httplib::Request& request) {
  // starts_with also accepts parameters after the media type, such as "; charset=UTF-8".
  return request.get_header_value("Content-Type").starts_with("application/x-www-form-urlencoded");
}

// A form field given exactly once (RFC 6749 3.1: parameters must not repeat).
std::optional<std::string> single_field(const httplib::Request& request, const char* name) {
  // A missing field and a repeated field both give nullopt, so callers treat them alike.
  if (request.get_param_value_count(name) != 1) return std::nullopt;
  return request.get_param_value(name);
}

// Splits on single spaces: "openid cloud-connect" matches, "cloud-connect-x" does not, and doubled
// spaces yield empty parts that match nothing non-empty.
bool scope_includes(std::string_view scope, std::string_view wanted) {
  std::size_t start = 0;
  // Uses <= so that the part after the last space, or the whole string when there is no space, is
  // compared too; start only passes size() after that final part.
  while (start <= scope.size()) {
    std::size_t end = scope.find(' ', start);
    if (end == std::string_view::npos) end = scope.size();
    if (scope.substr(start, end - start) == wanted) return true;
    start = end + 1;
  }
  return false;
}

std::string html_escape(std::string_view text) {
  std::string escaped;
  for (char c : text) {
    switch (c) {
      case '&':
        escaped += "&amp;";
        break;
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      case '"':
        escaped += "&quot;";
        break;
      case '\'':
        escaped += "&#39;";
        break;
      default:
        escaped += c;
    }
  }
  return escaped;
}

// Keeps the unreserved URL characters (letters, digits, "-", "_", ".", "~"). Every other byte
// becomes %XX in upper-case hex, so a space gives %20 and byte 0xC3 gives %C3.
std::string url_encode(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string encoded;
  // unsigned char keeps bytes above 0x7F non-negative for isalnum and for the shifts below.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      encoded += static_cast<char>(c);
    } else {
      encoded += '%';
      encoded += hex[c >> 4];
      encoded += hex[c & 0xf];
    }
  }
  return encoded;
}

// The site address is escaped here, but body is inserted as given, so callers escape whatever they
// put into it.
std::string page(const SiteState& site, std::string_view body) {
  return "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
         "<meta name=\"viewport\" content=\"width=device-width\">"
         "<title>Connector approval – site " +
         html_escape(site.address) +
         "</title>"
         "<style>body{font-family:sans-serif;max-width:32em;margin:3em auto;padding:0 1em}"
         "input{font-size:1.4em;letter-spacing:.1em;width:10em}button{font-size:1.1em;margin:1em "
         ".5em 0 0}"
         ".ok{color:#17703a}.bad{color:#b3261e}</style></head><body>"
         "<h1>Connector approval</h1><p>Site <b>" +
         html_escape(site.address) + "</b></p>" + std::string(body) + "</body></html>\n";
}

std::string approval_form(std::string_view user_code) {
  return "<form method=\"post\" action=\"/device\">"
         "<p><label for=\"user_code\">Code shown by the installer</label><br>"
         "<input id=\"user_code\" name=\"user_code\" autocomplete=\"off\" autofocus required "
         "value=\"" +
         html_escape(user_code) +
         "\"></p>"
         "<button name=\"action\" value=\"approve\">Approve</button>"
         "<button name=\"action\" value=\"deny\">Deny</button></form>";
}

// Pages carry no-store as well, since the form can echo a user code back.
void send_page(httplib::Response& response, int status, const SiteState& site,
               std::string_view body) {
  response.status = status;
  response.set_header("Cache-Control", "no-store");
  response.set_content(page(site, body), "text/html; charset=utf-8");
}

// All messages share one date taken once; an empty list gives "messages": [].
json registration_answer(const json& data,
                         const std::vector<std::pair<std::string, std::string>>& messages) {
  json list = json::array();
  const std::string date = utc_now_text();
  for (const auto& [level, content] : messages) {
    list.push_back(json{{"level", level}, {"content", content}, {"date", date}});
  }
  return json{{"data", data}, {"meta", {{"messages", list}}}};
}

std::optional<std::string> bearer_token(const httplib::Request& request) {
  const std::string header = request.get_header_value("Authorization");
  constexpr std::string_view scheme = "bearer ";
  // Requires at least one character after the scheme, so a header of just "Bearer " yields no
  // token.
  if (header.size() <= scheme.size()) return std::nullopt;
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    // The scheme is matched case-insensitively: "Bearer x" and "BEARER x" both give "x".
    if (std::tolower(static_cast<unsigned char>(header[i])) != scheme[i]) return std::nullopt;
  }
  return header.substr(scheme.size());
}

// The registration body as the installer writes it; the error says what is wrong.
std::expected<Registration, std::string> read_registration(std::string_view body) {
  json document = json::parse(body, nullptr, false);
  if (document.is_discarded() || !document.is_object()) {
    return std::unexpected(std::string("the body must be a JSON object"));
  }
  auto display_name = document.find("displayName");
  auto host_address = document.find("hostAddress");
  auto host_port = document.find("hostPort");
  if (display_name == document.end() || !display_name->is_string()) {
    return std::unexpected(std::string("displayName must be a string"));
  }
  // inet_pton is enough to tell a usable address; the installer's own reader
  // decides what it writes, this side only checks what arrives.
  unsigned char buffer[16];
  // A missing or non-string hostAddress becomes empty and fails the check below with the same
  // message.
  std::string address = host_address != document.end() && host_address->is_string()
                            ? host_address->get<std::string>()
                            : std::string();
  // Tries IPv4 and then IPv6, so a host name such as "localhost" fails both.
  if (address.empty() || (inet_pton(AF_INET, address.c_str(), buffer) != 1 &&
                          inet_pton(AF_INET6, address.c_str(), buffer) != 1)) {
    return std::unexpected(std::string("hostAddress must be an IPv4 or IPv6 address"));
  }
  // is_number_unsigned refuses negatives and fractions, and 65536 fails the upper bound.
  if (host_port == document.end() || !host_port->is_number_unsigned() ||
      host_port->get<std::uint64_t>() > std::numeric_limits<std::uint16_t>::max()) {
    return std::unexpected(std::string("hostPort must be a number from 0 to 65535"));
  }
  // site, client_id, public_key and date stay unset here; the registration route fills them from
  // the site and the token.
  Registration registration;
  registration.display_name = display_name->get<std::string>();
  registration.host_address = address;
  registration.host_port = static_cast<std::uint16_t>(host_port->get<std::uint64_t>());
  return registration;
}

}  // namespace

void add_site_routes(Simulator::State& state, SiteState& site, httplib::Server& server) {
  // Any non-empty client_id is accepted, with no check against the configured clients; only a
  // failure from grants.authorize stops the issue.
  server.Post("/oauth2/authorize-device", [&site](const httplib::Request& request,
                                                  httplib::Response& response) {
    if (!is_form(request)) {
      send_oauth_error(response, "invalid_request", "The request must be a form");
      return;
    }
    auto client_id = single_field(request, "client_id");
    auto scope = single_field(request, "scope");
    if (!client_id || client_id->empty()) {
      send_oauth_error(response, "invalid_request", "client_id is missing");
      return;
    }
    if (!scope || !scope_includes(*scope, kScope)) {
      send_oauth_error(response, "invalid_scope", "The scope must include cloud-connect");
      return;
    }
    // A failure to issue codes is reported as server_error, so it answers 500 with the failure
    // text as description.
    auto issued = site.grants.authorize(*client_id);
    if (!issued) {
      send_oauth_error(response, "server_error", issued.error());
      return;
    }
    // verification_uri_complete carries the user code URL-encoded, so that GET /device can prefill
    // the form from the query.
    const std::string page_address = "https://" + site.address + "/device";
    send_secret_json(response, 200,
                     json{{"device_code", issued->device_code},
                          {"user_code", issued->user_code},
                          {"verification_uri", page_address},
                          {"verification_uri_complete",
                           page_address + "?user_code=" + url_encode(issued->user_code)},
                          {"expires_in", issued->expires_in_seconds},
                          {"interval", issued->interval_seconds}});
  });

  // Form, field and grant-type checks all come before poll, so a malformed request never touches
  // the grant state.
  server.Post("/oauth2/token", [&site](const httplib::Request& request,
                                       httplib::Response& response) {
    if (!is_form(request)) {
      send_oauth_error(response, "invalid_request", "The request must be a form");
      return;
    }
    auto grant_type = single_field(request, "grant_type");
    auto client_id = single_field(request, "client_id");
    auto device_code = single_field(request, "device_code");
    if (!grant_type || !client_id || !device_code) {
      send_oauth_error(response, "invalid_request",
                       "grant_type, client_id and device_code are each needed once");
      return;
    }
    if (*grant_type != kDeviceGrantType) {
      send_oauth_error(response, "unsupported_grant_type", "Only the device code grant is served");
      return;
    }
    PollResult result = site.grants.poll(*client_id, *device_code);
    // Anything other than TokenGranted is read as GrantRefused, whose error and description are
    // sent as the OAuth error.
    if (auto* granted = std::get_if<TokenGranted>(&result)) {
      send_secret_json(response, 200,
                       json{{"access_token", granted->access_token}, {"token_type", "Bearer"}});
      return;
    }
    const auto& refused = std::get<GrantRefused>(result);
    send_oauth_error(response, refused.error, refused.description);
  });

  // Checks run in order: bearer token, then this site's registration_no_data fault, then the body.
  // An unauthenticated caller therefore gets 401 even while the fault is set.
  server.Post("/oauth2/cloud-connect", [&state, &site](const httplib::Request& request,
                                                       httplib::Response& response) {
    auto token = bearer_token(request);
    std::optional<std::string> client_id;
    // A missing header and a token the grants do not know both end in 401.
    if (token) client_id = site.grants.client_of_token(*token);
    if (!client_id) {
      response.set_header("WWW-Authenticate", "Bearer");
      send_json(response, 401, registration_answer(nullptr, {{"error", "Unauthorized"}}));
      return;
    }
    // Reads a locked copy of the faults, so this check does not hold the mutex while the answer is
    // built.
    if (state.current_faults().registration_no_data.contains(site.number)) {
      send_json(response, 400,
                registration_answer(nullptr, {{"warning", "The site is in maintenance mode"},
                                              {"error", "Connector registration is refused"}}));
      return;
    }
    auto registration = read_registration(request.body);
    if (!registration) {
      send_json(response, 400, registration_answer(nullptr, {{"error", registration.error()}}));
      return;
    }
    // These values come from the server side, not from the body: the site's address and key, the
    // client the token was issued to, and the current time.
    registration->site = site.address;
    registration->client_id = *client_id;
    registration->public_key = site.public_key;
    registration->date = utc_now_text();
    {
      // Only the push is locked; the answer is sent after the lock is released.
      std::lock_guard lock(state.mutex);
      state.registrations.push_back(*registration);
    }
    send_json(response, 200, registration_answer(json{{"publicKey", site.public_key}}, {}));
  });

  // Prefills the form with user_code from the query; without one the field is empty.
  server.Get("/device", [&site](const httplib::Request& request, httplib::Response& response) {
    send_page(response, 200, site,
              "<p>Enter the code the installer shows, then approve or deny its connection "
              "to this site.</p>" +
                  approval_form(request.get_param_value("user_code")));
  });

  server.Post("/device", [&site](const httplib::Request& request, httplib::Response& response) {
    const std::string user_code = request.get_param_value("user_code");
    const std::string action = request.get_param_value("action");
    // Any other action, including none at all, shows the form again with the code as entered.
    if (action != "approve" && action != "deny") {
      send_page(response, 400, site,
                "<p class=\"bad\">Press Approve or Deny.</p>" + approval_form(user_code));
      return;
    }
    const Decision decision = action == "approve" ? Decision::Approve : Decision::Deny;
    DecisionResult result = site.grants.decide(user_code, decision);
    // Each outcome has its own status: 200 when recorded, 404 for an unknown code (with the form
    // shown again), 410 when expired and 409 when already decided. The last two show no form.
    switch (result.outcome) {
      case DecisionOutcome::Recorded:
        send_page(response, 200, site,
                  decision == Decision::Approve
                      ? "<p class=\"ok\">Approved. The installer of client " +
                            html_escape(result.client_id) + " continues on its own.</p>"
                      : "<p class=\"bad\">Denied. The installer of client " +
                            html_escape(result.client_id) + " is told so.</p>");
        return;
      case DecisionOutcome::UnknownCode:
        send_page(response, 404, site,
                  "<p class=\"bad\">This code is not known here. Check the code the installer "
                  "shows.</p>" +
                      approval_form(user_code));
        return;
      case DecisionOutcome::Expired:
        send_page(response, 410, site,
                  "<p class=\"bad\">This code has expired. Start the authorization again in the "
                  "installer.</p>");
        return;
      case DecisionOutcome::AlreadyDecided:
        send_page(response, 409, site, "<p class=\"bad\">This code has been used already.</p>");
        return;
    }
  });

  // Lists only this site's registrations, matched by address. They are copied under the mutex, so
  // a registration being added concurrently is never seen half-written.
  server.Get("/sim/registrations",
             [&state, &site](const httplib::Request&, httplib::Response& response) {
               json list = json::array();
               std::lock_guard lock(state.mutex);
               for (const auto& registration : state.registrations) {
                 if (registration.site == site.address)
                   list.push_back(registration_json(registration));
               }
               send_json(response, 200, list);
             });
}

}  // namespace nimbrel::cloud_sim
