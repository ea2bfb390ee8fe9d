/*
 * Turns bytes from OpenSSL's RAND_bytes into text. It makes Base64url tokens and hyphenated user
 * codes from a 20-letter alphabet. A normalizer makes user codes comparable regardless of case,
 * hyphens and spaces.
 */
#include "random_codes.hpp"

#include <openssl/rand.h>

#include <cctype>
#include <string_view>
#include <vector>

namespace nimbrel::cloud_sim {
namespace {

constexpr std::string_view kUserCodeAlphabet = "BCDFGHJKLMNPQRSTVWXZ";

std::expected<std::vector<unsigned char>, std::string> random_bytes(std::size_t count) {
  std::vector<unsigned char> bytes(count);
  // A failing generator is reported as an error instead of producing bytes.
  if (RAND_bytes(bytes.data(), static_cast<int>(count)) != 1) {
    return std::unexpected(std::string("the random generator failed"));
  }
  return bytes;
}

}  // namespace

std::expected<std::string, std::string> random_token(std::size_t bytes) {
  static constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  auto data = random_bytes(bytes);
  if (!data) return std::unexpected(data.error());
  std::string text;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (unsigned char byte : *data) {
    buffer = (buffer << 8) | byte;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      text += alphabet[(buffer >> bits) & 0x3f];
    }
  }
  // For example, 32 bytes are 256 bits: 42 full characters use 252 of them, and the last 4 bits,
  // padded with two zero bits, give a 43rd character.
  if (bits > 0) text += alphabet[(buffer << (6 - bits)) & 0x3f];
  return text;
}

std::expected<std::string, std::string> random_user_code() {
  // Bytes at or above the largest multiple of the alphabet size are drawn
  // again, so that every letter is equally likely.
  constexpr unsigned limit = 256 - 256 % kUserCodeAlphabet.size();
  std::string code;
  while (code.size() < 9) {
    auto data = random_bytes(16);
    if (!data) return std::unexpected(data.error());
    for (unsigned char byte : *data) {
      if (byte >= limit || code.size() == 9) continue;
      // The hyphen goes in once four letters are present, so the code stops at nine characters:
      // four letters, a hyphen, four letters.
      if (code.size() == 4) code += '-';
      code += kUserCodeAlphabet[byte % kUserCodeAlphabet.size()];
    }
  }
  return code;
}

std::string normalize_user_code(std::string_view text) {
  std::string normalized;
  for (char c : text) {
    if (c == '-' || std::isspace(static_cast<unsigned char>(c))) continue;
    normalized += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return normalized;
}

}  // namespace nimbrel::cloud_sim
