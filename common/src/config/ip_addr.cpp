// The address reader is written out here rather than taken from inet_pton:
// the platforms' readers disagree on leading zeros and shortened forms, and
// the installer must accept exactly the same texts everywhere.
#include "nimbrel/common/ip_addr.hpp"

#include <cstddef>
#include <optional>

namespace nimbrel::common {

namespace {

constexpr std::string_view kInvalidSyntax = "invalid IP address syntax";

// Reads text one character at a time; each reader either consumes what it
// recognises or leaves the position where it was.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}

  bool at_end() const { return pos_ == text_.size(); }
  std::size_t position() const { return pos_; }
  void rewind(std::size_t pos) { pos_ = pos; }

  bool take(char c) {
    if (at_end() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }

  // A decimal number 0..255 of one to three digits, without a leading zero.
  std::optional<std::uint8_t> decimal_octet() {
    const std::size_t start = pos_;
    unsigned value = 0;
    std::size_t digits = 0;
    while (!at_end() && digits < 3 && is_digit(text_[pos_])) {
      value = value * 10 + static_cast<unsigned>(text_[pos_] - '0');
      ++pos_;
      ++digits;
    }
    const bool leading_zero = digits > 1 && text_[start] == '0';
    if (digits == 0 || leading_zero || value > 255) {
      pos_ = start;
      return std::nullopt;
    }
    return static_cast<std::uint8_t>(value);
  }

  // A group of one to four hexadecimal digits.
  std::optional<std::uint16_t> hex_group() {
    const std::size_t start = pos_;
    unsigned value = 0;
    std::size_t digits = 0;
    while (!at_end() && digits < 4) {
      const int digit = hex_value(text_[pos_]);
      if (digit < 0) break;
      value = value * 16 + static_cast<unsigned>(digit);
      ++pos_;
      ++digits;
    }
    if (digits == 0) {
      pos_ = start;
      return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
  }

  std::optional<std::array<std::uint8_t, 4>> dotted_quad() {
    const std::size_t start = pos_;
    std::array<std::uint8_t, 4> octets{};
    for (std::size_t i = 0; i < octets.size(); ++i) {
      if (i > 0 && !take('.')) {
        pos_ = start;
        return std::nullopt;
      }
      const auto octet = decimal_octet();
      if (!octet) {
        pos_ = start;
        return std::nullopt;
      }
      octets[i] = *octet;
    }
    return octets;
  }

 private:
  static bool is_digit(char c) { return c >= '0' && c <= '9'; }
  static int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

// Reads up to `limit` 16-bit groups separated by ':' into `groups`; a dotted
// quad may stand for the last two of them. Returns how many groups were read
// and whether a dotted quad ended them.
struct GroupsRead {
  std::size_t count = 0;
  bool ended_by_quad = false;
};

GroupsRead read_groups(Cursor& cursor, std::array<std::uint16_t, 8>& groups, std::size_t limit) {
  std::size_t count = 0;
  while (count < limit) {
    const std::size_t before = cursor.position();
    if (count > 0 && !cursor.take(':')) break;
    // An embedded IPv4 address needs room for two groups and ends the list.
    if (count + 2 <= limit) {
      if (const auto quad = cursor.dotted_quad()) {
        groups[count] = static_cast<std::uint16_t>((*quad)[0] << 8 | (*quad)[1]);
        groups[count + 1] = static_cast<std::uint16_t>((*quad)[2] << 8 | (*quad)[3]);
        return {count + 2, true};
      }
    }
    const auto group = cursor.hex_group();
    if (!group) {
      cursor.rewind(before);
      break;
    }
    groups[count++] = *group;
  }
  return {count, false};
}

std::optional<std::array<std::uint8_t, 16>> parse_v6(std::string_view text) {
  Cursor cursor(text);
  std::array<std::uint16_t, 8> head{};
  const auto [head_size, head_has_quad] = read_groups(cursor, head, head.size());

  std::array<std::uint16_t, 8> groups{};
  if (head_size == head.size()) {
    groups = head;
  } else {
    // Fewer than eight groups: the rest must be made up by one "::", which
    // stands for at least one zero group. A dotted quad may only end the text.
    if (head_has_quad) return std::nullopt;
    if (!cursor.take(':') || !cursor.take(':')) return std::nullopt;
    std::array<std::uint16_t, 8> tail{};
    const std::size_t tail_limit = head.size() - (head_size + 1);
    const std::size_t tail_size = read_groups(cursor, tail, tail_limit).count;
    for (std::size_t i = 0; i < head_size; ++i) groups[i] = head[i];
    for (std::size_t i = 0; i < tail_size; ++i) groups[groups.size() - tail_size + i] = tail[i];
  }
  if (!cursor.at_end()) return std::nullopt;

  std::array<std::uint8_t, 16> octets{};
  for (std::size_t i = 0; i < groups.size(); ++i) {
    octets[2 * i] = static_cast<std::uint8_t>(groups[i] >> 8);
    octets[2 * i + 1] = static_cast<std::uint8_t>(groups[i] & 0xff);
  }
  return octets;
}

std::string dotted(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return std::to_string(a) + '.' + std::to_string(b) + '.' + std::to_string(c) + '.' +
         std::to_string(d);
}

std::string hex(std::uint16_t group) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  bool started = false;
  for (int shift = 12; shift >= 0; shift -= 4) {
    const unsigned digit = (group >> shift) & 0xf;
    if (digit != 0 || started || shift == 0) {
      out.push_back(kDigits[digit]);
      started = true;
    }
  }
  return out;
}

}  // namespace

IpAddr IpAddr::v4(const std::array<std::uint8_t, 4>& octets) {
  std::array<std::uint8_t, 16> all{};
  for (std::size_t i = 0; i < octets.size(); ++i) all[i] = octets[i];
  return IpAddr(Family::V4, all);
}

IpAddr IpAddr::v6(const std::array<std::uint8_t, 16>& octets) {
  return IpAddr(Family::V6, octets);
}

std::expected<IpAddr, std::string> IpAddr::parse(std::string_view text) {
  Cursor cursor(text);
  if (const auto quad = cursor.dotted_quad(); quad && cursor.at_end()) return v4(*quad);
  if (const auto octets = parse_v6(text)) return v6(*octets);
  return std::unexpected(std::string(kInvalidSyntax));
}

std::string IpAddr::to_string() const {
  const auto& o = octets_;
  if (family_ == Family::V4) return dotted(o[0], o[1], o[2], o[3]);

  std::array<std::uint16_t, 8> groups{};
  for (std::size_t i = 0; i < groups.size(); ++i) {
    groups[i] = static_cast<std::uint16_t>(o[2 * i] << 8 | o[2 * i + 1]);
  }

  // An IPv4-mapped address keeps its dotted quad so it reads as the IPv4
  // address it carries.
  const bool mapped = groups[0] == 0 && groups[1] == 0 && groups[2] == 0 && groups[3] == 0 &&
                      groups[4] == 0 && groups[5] == 0xffff;
  if (mapped) return "::ffff:" + dotted(o[12], o[13], o[14], o[15]);

  // The longest run of two or more zero groups is shortened to "::"; the
  // first such run wins a tie.
  std::size_t best_start = groups.size();
  std::size_t best_length = 1;
  for (std::size_t i = 0; i < groups.size();) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < groups.size() && groups[end] == 0) ++end;
    if (end - i > best_length) {
      best_start = i;
      best_length = end - i;
    }
    i = end;
  }

  std::string out;
  for (std::size_t i = 0; i < groups.size(); ++i) {
    if (i == best_start) {
      out += "::";
      i += best_length - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out.push_back(':');
    out += hex(groups[i]);
  }
  return out;
}

}  // namespace nimbrel::common
