// Unguessable values the sites hand out, drawn from OpenSSL's generator.
#pragma once

#include <expected>
#include <string>

namespace nimbrel::cloud_sim {

// `bytes` random bytes in unpadded Base64url: device codes and access tokens.
std::expected<std::string, std::string> random_token(std::size_t bytes);

// Eight letters as "XXXX-XXXX" from an alphabet without vowels (no words) and
// without look-alikes, so a person can read and type it.
std::expected<std::string, std::string> random_user_code();

// Upper case without separators, so "bcdf-ghjk", "BCDF GHJK" and "BCDFGHJK" match.
std::string normalize_user_code(std::string_view text);

}  // namespace nimbrel::cloud_sim
