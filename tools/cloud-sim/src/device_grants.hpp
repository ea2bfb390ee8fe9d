// The device authorization grant as one site runs it: codes handed out,
// decisions taken on the verification page, and the token endpoint's answers.
// Time comes from an injected clock so tests decide when a code lapses.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "nimbrel/cloud_sim/simulator.hpp"

namespace nimbrel::cloud_sim {

struct GrantSettings {
  std::uint32_t interval_seconds = 1;
  std::chrono::seconds code_lifetime{600};
};

struct IssuedAuthorization {
  std::string device_code;
  std::string user_code;
  std::uint32_t interval_seconds;
  std::int64_t expires_in_seconds;
};

struct TokenGranted {
  std::string access_token;
};
// One of the token endpoint's error answers: an RFC 8628 / RFC 6749 code and its text.
struct GrantRefused {
  std::string error;
  std::string description;
};
using PollResult = std::variant<TokenGranted, GrantRefused>;

enum class Decision : std::uint8_t { Approve, Deny };
enum class DecisionOutcome : std::uint8_t { Recorded, UnknownCode, Expired, AlreadyDecided };

struct DecisionResult {
  DecisionOutcome outcome;
  std::string client_id;  // of the request the code belongs to, when it was found
};

class DeviceGrants {
 public:
  DeviceGrants(GrantSettings settings, Clock clock);

  std::expected<IssuedAuthorization, std::string> authorize(const std::string& client_id);
  PollResult poll(std::string_view client_id, std::string_view device_code);
  DecisionResult decide(std::string_view user_code, Decision decision);
  // The client a token was issued to, when the token is one of ours.
  std::optional<std::string> client_of_token(std::string_view access_token) const;

 private:
  enum class State : std::uint8_t { Pending, Approved, Denied, Consumed };
  struct Grant {
    std::string client_id;
    std::string user_code;
    State state = State::Pending;
    std::chrono::steady_clock::time_point expires_at;
    std::chrono::milliseconds interval;
    std::optional<std::chrono::steady_clock::time_point> last_poll;
  };

  GrantSettings settings_;
  Clock clock_;
  mutable std::mutex mutex_;
  std::map<std::string, Grant, std::less<>> grants_;               // by device code
  std::map<std::string, std::string, std::less<>> by_user_code_;   // normalized -> device code
  std::map<std::string, std::string, std::less<>> token_clients_;  // token -> client id
};

}  // namespace nimbrel::cloud_sim
