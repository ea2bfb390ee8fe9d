/*
 * Runs the device authorization grant for one site under a single mutex. authorize draws a fresh
 * device code and user code and stores a Pending grant. decide moves a grant to Approved or Denied
 * by its user code. poll answers the token endpoint and turns an Approved grant into an access
 * token, marking it Consumed. Grants are keyed by device code, a second map leads from the
 * normalized user code to the device code, and issued tokens are remembered so client_of_token can
 * name their client; expiry is read from the injected clock on each call.
 */
#include "device_grants.hpp"

#include "random_codes.hpp"

namespace nimbrel::cloud_sim {
namespace {

constexpr std::size_t kSecretBytes = 32;

// A poll counts as too fast only when it comes clearly early: timers of GUI
// toolkits may fire a few percent before their time.
bool polled_too_fast(std::chrono::milliseconds elapsed, std::chrono::milliseconds interval) {
  // Too fast means under 90% of the interval: with a 1000 ms interval, 899 ms gives 8990 < 9000
  // and is refused, while 900 ms gives 9000 < 9000, which is false, and is accepted.
  return elapsed * 10 < interval * 9;
}

}  // namespace

DeviceGrants::DeviceGrants(GrantSettings settings, Clock clock)
    : settings_(settings), clock_(std::move(clock)) {}

std::expected<IssuedAuthorization, std::string> DeviceGrants::authorize(
    const std::string& client_id) {
  std::lock_guard lock(mutex_);
  std::string device_code;
  std::string user_code;
  // A repeated draw is practically impossible; looping keeps codes unique anyway.
  do {
    auto drawn = random_token(kSecretBytes);
    if (!drawn) return std::unexpected(drawn.error());
    device_code = std::move(*drawn);
  } while (grants_.contains(device_code));
  do {
    auto drawn = random_user_code();
    if (!drawn) return std::unexpected(drawn.error());
    user_code = std::move(*drawn);
  } while (by_user_code_.contains(normalize_user_code(user_code)));

  Grant grant{client_id,
              user_code,
              State::Pending,
              clock_() + settings_.code_lifetime,
              std::chrono::seconds(settings_.interval_seconds),
              std::nullopt};
  grants_.emplace(device_code, std::move(grant));
  by_user_code_.emplace(normalize_user_code(user_code), device_code);
  return IssuedAuthorization{device_code, user_code, settings_.interval_seconds,
                             settings_.code_lifetime.count()};
}

PollResult DeviceGrants::poll(std::string_view client_id, std::string_view device_code) {
  std::lock_guard lock(mutex_);
  auto found = grants_.find(device_code);
  if (found == grants_.end()) {
    return GrantRefused{"invalid_grant", "The device code is not known"};
  }
  Grant& grant = found->second;
  if (grant.client_id != client_id) {
    return GrantRefused{"invalid_grant", "The device code was issued to another client"};
  }
  // This is checked before expiry, so a code already exchanged keeps saying so after it lapses,
  // whereas an expired Denied grant answers expired_token.
  if (grant.state == State::Consumed) {
    return GrantRefused{"invalid_grant", "The device code has been exchanged for a token already"};
  }
  const auto now = clock_();
  if (now >= grant.expires_at) {
    return GrantRefused{"expired_token", "The device code has expired"};
  }
  if (grant.state == State::Denied) {
    return GrantRefused{"access_denied", "The request was denied"};
  }
  if (grant.state == State::Approved) {
    auto token = random_token(kSecretBytes);
    // The state stays Approved here, so a later poll can still receive a token.
    if (!token) return GrantRefused{"server_error", token.error()};
    grant.state = State::Consumed;
    token_clients_.emplace(*token, grant.client_id);
    return TokenGranted{std::move(*token)};
  }

  const auto previous = grant.last_poll;
  // The poll time is recorded before the check, so each early poll also restarts the measurement;
  // the first poll of a grant is never too fast.
  grant.last_poll = now;
  if (previous.has_value() &&
      polled_too_fast(std::chrono::duration_cast<std::chrono::milliseconds>(now - *previous),
                      grant.interval)) {
    // The client must add five seconds to its interval from now on; expect the same.
    grant.interval += std::chrono::seconds(5);
    return GrantRefused{"slow_down", "Polling too fast: wait longer between requests"};
  }
  return GrantRefused{"authorization_pending", "The request has not been approved yet"};
}

DecisionResult DeviceGrants::decide(std::string_view user_code, Decision decision) {
  std::lock_guard lock(mutex_);
  auto code = by_user_code_.find(normalize_user_code(user_code));
  // An unknown code yields an empty client id.
  if (code == by_user_code_.end()) return {DecisionOutcome::UnknownCode, {}};
  Grant& grant = grants_.at(code->second);
  if (clock_() >= grant.expires_at) return {DecisionOutcome::Expired, grant.client_id};
  // Consumed grants land here too, as do grants already Approved or Denied.
  if (grant.state != State::Pending) return {DecisionOutcome::AlreadyDecided, grant.client_id};
  grant.state = decision == Decision::Approve ? State::Approved : State::Denied;
  return {DecisionOutcome::Recorded, grant.client_id};
}

std::optional<std::string> DeviceGrants::client_of_token(std::string_view access_token) const {
  std::lock_guard lock(mutex_);
  auto found = token_clients_.find(access_token);
  if (found == token_clients_.end()) return std::nullopt;
  return found->second;
}

}  // namespace nimbrel::cloud_sim
