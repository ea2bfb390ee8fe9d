/*
 * Turns a response body into UTF-8 text: decode_body_text takes the charset from the Content-Type
 * through charset_of and lets a UTF-8 byte-order mark override it. It hands other labels to
 * decode_legacy, and decodes the rest with decode_utf8, which also serves when decode_legacy knows
 * no such charset.
 */
#include "body_text.hpp"

#include "legacy_charset.hpp"
#include "nimbrel/common/ascii_case.hpp"

namespace nimbrel::installer::api_request::detail {

namespace {

using common::equals_ignoring_ascii_case;

// Only blanks and tabs around a parameter, its name or its value are removed.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Written out because the replacement must follow the WHATWG rule (one U+FFFD
// per maximal invalid subsequence), which iconv has no mode for.
std::string decode_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  const auto byte = [&bytes](std::size_t at) { return static_cast<unsigned char>(bytes[at]); };
  while (i < bytes.size()) {
    const unsigned char lead = byte(i);
    if (lead < 0x80) {
      out.push_back(static_cast<char>(lead));
      ++i;
      continue;
    }
    // Lead bytes by sequence length; low and high bound the first continuation byte only, which
    // shuts out overlong forms (after E0 or F0), surrogates (after ED) and values above U+10FFFF
    // (after F4).
    int needed = 0;
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      needed = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      needed = 2;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      needed = 3;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      // 0x80 to 0xC1 and 0xF5 to 0xFF never start a sequence, so each such byte gives one U+FFFD.
      out += kReplacement;
      ++i;
      continue;
    }
    // E0 80 gives two U+FFFD: 80 is below A0, so E0 alone is replaced, then 80 is rejected as a
    // lead; a cut E2 82 at the end gives one.
    std::size_t next = i + 1;
    bool complete = true;
    for (int k = 0; k < needed; ++k, ++next) {
      if (next >= bytes.size() || byte(next) < low || byte(next) > high) {
        complete = false;
        break;
      }
      // Later continuation bytes take the full 0x80 to 0xBF range.
      low = 0x80;
      high = 0xBF;
    }
    if (complete) {
      out.append(bytes.substr(i, next - i));
    } else {
      out += kReplacement;  // the offending byte is read again as a new start
    }
    i = next;
  }
  return out;
}

}  // namespace

std::optional<std::string> charset_of(std::string_view content_type) {
  // Parameters start after each ';'; the first one named charset, in any case, wins, one without
  // '=' is skipped, and no ';' means no charset: "text/plain; Charset=\"UTF-8\"" gives "utf-8".
  std::size_t start = content_type.find(';');
  while (start != std::string_view::npos) {
    std::size_t end = content_type.find(';', start + 1);
    std::string_view parameter = trim(content_type.substr(
        start + 1, end == std::string_view::npos ? std::string_view::npos : end - start - 1));
    if (auto equals = parameter.find('=');
        equals != std::string_view::npos &&
        equals_ignoring_ascii_case(trim(parameter.substr(0, equals)), "charset")) {
      std::string_view value = trim(parameter.substr(equals + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      return common::ascii_lowercase(value);
    }
    start = end;
  }
  return std::nullopt;
}

std::string decode_body_text(std::string_view body, std::optional<std::string_view> content_type) {
  std::optional<std::string> charset = content_type ? charset_of(*content_type) : std::nullopt;
  // A byte-order mark decides over the label, as browsers do.
  if (body.starts_with("\xEF\xBB\xBF")) return decode_utf8(body.substr(3));
  // Any of these UTF-8 labels skips decode_legacy; a label decode_legacy cannot decode falls
  // through to UTF-8.
  if (charset && *charset != "utf-8" && *charset != "utf8" && *charset != "unicode-1-1-utf-8") {
    if (auto decoded = decode_legacy(body, *charset)) return *decoded;
  }
  return decode_utf8(body);
}

}  // namespace nimbrel::installer::api_request::detail
