#include "config_json.hpp"

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>
#include <vector>

namespace nimbrel::common::config_json {

namespace {

using Json = nlohmann::ordered_json;

// nlohmann prefixes its messages with an id such as
// "[json.exception.type_error.316] "; the reader of our texts needs none.
std::string without_exception_id(std::string_view what) {
  if (what.starts_with("[json.exception.")) {
    const auto end = what.find("] ");
    if (end != std::string_view::npos) what.remove_prefix(end + 2);
  }
  return std::string(what);
}

// What the next JSON value must be, given where the reader stands.
enum class Slot : std::uint8_t {
  Config,
  ClientId,
  DisplayName,
  Port,
  Ip,
  Sites,
  Site,
  Fqdn,
  PublicKey,
  Ignored,
  Excess,  // one value too many in a fixed-length array
};

constexpr std::array<Slot, 5> kConfigOrder = {Slot::ClientId, Slot::DisplayName, Slot::Port,
                                              Slot::Ip, Slot::Sites};
constexpr std::array<Slot, 2> kSiteOrder = {Slot::Fqdn, Slot::PublicKey};

std::string_view member_name(Slot slot) {
  switch (slot) {
    case Slot::ClientId:
      return "client_id";
    case Slot::DisplayName:
      return "display_name";
    case Slot::Port:
      return "port";
    case Slot::Ip:
      return "ip";
    case Slot::Sites:
      return "allowed_sites";
    case Slot::Fqdn:
      return "fqdn";
    case Slot::PublicKey:
      return "public_key";
    default:
      return "";
  }
}

template <std::size_t N>
std::optional<std::size_t> index_of_member(const std::array<Slot, N>& order,
                                           std::string_view name) {
  for (std::size_t i = 0; i < N; ++i) {
    if (member_name(order[i]) == name) return i;
  }
  return std::nullopt;
}

// Builds the configuration from the parser's events without keeping a
// document in memory. The only nesting it tracks is a counter for skipped
// values, so a deeply nested unknown member cannot exhaust the stack.
class ConfigReader {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  std::expected<NimbrelConfig, std::string> result() && {
    if (!error_.empty()) return std::unexpected(std::move(error_));
    return std::move(config_);
  }

  bool null() { return scalar("null"); }
  bool boolean(bool) { return scalar("a boolean"); }
  bool number_float(number_float_t, const string_t&) { return scalar("a fractional number"); }
  bool binary(binary_t&) { return scalar("binary data"); }

  bool number_integer(number_integer_t value) {
    if (value < 0) return scalar("a negative number");
    return number_unsigned(static_cast<number_unsigned_t>(value));
  }

  bool number_unsigned(number_unsigned_t value) {
    if (skip_depth_ > 0) return true;
    const Slot slot = next_slot();
    if (slot == Slot::Ignored) return value_done();
    if (slot != Slot::Port) return wrong_type(slot, "a number");
    if (value > 65535) return fail("`port` must be an integer from 0 to 65535");
    config_.port = static_cast<std::uint16_t>(value);
    return value_done();
  }

  bool string(string_t& value) {
    if (skip_depth_ > 0) return true;
    const Slot slot = next_slot();
    switch (slot) {
      case Slot::Ignored:
        break;
      case Slot::ClientId:
        config_.client_id = std::move(value);
        break;
      case Slot::DisplayName:
        config_.display_name = std::move(value);
        break;
      case Slot::Fqdn:
        site_.fqdn = std::move(value);
        break;
      case Slot::PublicKey:
        site_.public_key = std::move(value);
        break;
      case Slot::Ip: {
        auto ip = IpAddr::parse(value);
        if (!ip) return fail("`ip` does not hold a valid IP address");
        config_.ip = *ip;
        break;
      }
      default:
        return wrong_type(slot, "a string");
    }
    return value_done();
  }

  bool start_object(std::size_t) {
    if (skip_depth_ > 0) return ++skip_depth_, true;
    const Slot slot = next_slot();
    if (slot == Slot::Ignored) return ++skip_depth_, true;
    if (slot == Slot::Config) return push(Frame::ConfigObject);
    if (slot == Slot::Site) return push(Frame::SiteObject);
    return wrong_type(slot, "an object");
  }

  bool start_array(std::size_t) {
    if (skip_depth_ > 0) return ++skip_depth_, true;
    const Slot slot = next_slot();
    if (slot == Slot::Ignored) return ++skip_depth_, true;
    if (slot == Slot::Config) return push(Frame::ConfigArray);
    if (slot == Slot::Sites) return push(Frame::SitesArray);
    if (slot == Slot::Site) return push(Frame::SiteArray);
    return wrong_type(slot, "an array");
  }

  bool key(string_t& name) {
    if (skip_depth_ > 0) return true;
    Frame& frame = stack_.back();
    const auto index = frame.kind == Frame::ConfigObject ? index_of_member(kConfigOrder, name)
                                                         : index_of_member(kSiteOrder, name);
    if (!index) {
      frame.next = Slot::Ignored;
      return true;
    }
    const Slot slot = frame.kind == Frame::ConfigObject ? kConfigOrder[*index] : kSiteOrder[*index];
    const unsigned bit = 1u << *index;
    if ((frame.seen & bit) != 0) return fail(where() + "duplicate member `" + name + "`");
    frame.seen |= bit;
    frame.next = slot;
    return true;
  }

  bool end_object() { return end_container(); }
  bool end_array() { return end_container(); }

  bool parse_error(std::size_t, const std::string& last_token,
                   const nlohmann::detail::exception& ex) {
    // The message repeats the text read last; drop it so the description
    // never carries the file's content.
    std::string message = without_exception_id(ex.what());
    const std::string echoed = "; last read: '" + last_token + "'";
    if (const auto at = message.find(echoed); at != std::string::npos) {
      message.erase(at, echoed.size());
    }
    return fail(std::move(message));
  }

 private:
  struct Frame {
    enum Kind : std::uint8_t { ConfigObject, ConfigArray, SitesArray, SiteObject, SiteArray };
    Kind kind;
    unsigned seen = 0;          // objects: bit per known member read so far
    std::size_t count = 0;      // arrays: values read so far
    Slot next = Slot::Ignored;  // objects: the slot named by the last key
  };

  bool push(Frame::Kind kind) {
    if (kind == Frame::SiteObject || kind == Frame::SiteArray) site_ = {};
    stack_.push_back(Frame{kind});
    return true;
  }

  Slot next_slot() const {
    if (stack_.empty()) return Slot::Config;
    const Frame& frame = stack_.back();
    switch (frame.kind) {
      case Frame::ConfigObject:
      case Frame::SiteObject:
        return frame.next;
      case Frame::ConfigArray:
        return frame.count < kConfigOrder.size() ? kConfigOrder[frame.count] : Slot::Excess;
      case Frame::SiteArray:
        return frame.count < kSiteOrder.size() ? kSiteOrder[frame.count] : Slot::Excess;
      case Frame::SitesArray:
        return Slot::Site;
    }
    return Slot::Excess;
  }

  bool value_done() {
    if (!stack_.empty()) ++stack_.back().count;
    return true;
  }

  bool end_container() {
    if (skip_depth_ > 0) {
      if (--skip_depth_ == 0) return value_done();
      return true;
    }
    const Frame frame = stack_.back();
    switch (frame.kind) {
      case Frame::ConfigObject:
        if (auto missing = first_missing(kConfigOrder, frame.seen)) return fail(*missing);
        break;
      case Frame::SiteObject:
        if (auto missing = first_missing(kSiteOrder, frame.seen)) return fail(where() + *missing);
        break;
      case Frame::ConfigArray:
        if (frame.count != kConfigOrder.size()) {
          return fail("expected 5 values in the configuration array, found " +
                      std::to_string(frame.count));
        }
        break;
      case Frame::SiteArray:
        if (frame.count != kSiteOrder.size()) {
          return fail(where() + "expected 2 values in a site array, found " +
                      std::to_string(frame.count));
        }
        break;
      case Frame::SitesArray:
        break;
    }
    stack_.pop_back();
    if (frame.kind == Frame::SiteObject || frame.kind == Frame::SiteArray) {
      config_.allowed_sites.push_back(std::move(site_));
    }
    return value_done();
  }

  template <std::size_t N>
  static std::optional<std::string> first_missing(const std::array<Slot, N>& order, unsigned seen) {
    for (std::size_t i = 0; i < N; ++i) {
      if ((seen & (1u << i)) == 0) {
        return "missing member `" + std::string(member_name(order[i])) + "`";
      }
    }
    return std::nullopt;
  }

  // Names the site being read, for messages about it.
  std::string where() const {
    const bool in_site = !stack_.empty() && (stack_.back().kind == Frame::SiteObject ||
                                             stack_.back().kind == Frame::SiteArray ||
                                             stack_.back().kind == Frame::SitesArray);
    if (!in_site) return "";
    return "site " + std::to_string(config_.allowed_sites.size() + 1) + ": ";
  }

  bool scalar(std::string_view found) {
    if (skip_depth_ > 0) return true;
    const Slot slot = next_slot();
    if (slot == Slot::Ignored) return value_done();
    return wrong_type(slot, found);
  }

  bool wrong_type(Slot slot, std::string_view found) {
    switch (slot) {
      case Slot::Config:
        return fail("expected an object or an array of five values, found " + std::string(found));
      case Slot::Site:
        return fail(where() + "expected a site as an object or an array of two strings, found " +
                    std::string(found));
      case Slot::Excess:
        return stack_.back().kind == Frame::ConfigArray
                   ? fail("expected 5 values in the configuration array, found more")
                   : fail(where() + "expected 2 values in a site array, found more");
      case Slot::Port:
        return fail("`port` must be an integer from 0 to 65535");
      case Slot::Sites:
        return fail("`allowed_sites` must be an array, found " + std::string(found));
      default:
        return fail(where() + "`" + std::string(member_name(slot)) + "` must be a string, found " +
                    std::string(found));
    }
  }

  bool fail(std::string message) {
    if (error_.empty()) error_ = std::move(message);
    return false;
  }

  NimbrelConfig config_;
  AllowedSites site_;
  std::vector<Frame> stack_;
  std::size_t skip_depth_ = 0;
  std::string error_;
};

}  // namespace

std::expected<std::string, std::string> write(const NimbrelConfig& config) {
  Json sites = Json::array();
  for (const auto& site : config.allowed_sites) {
    Json entry = Json::object();
    entry["fqdn"] = site.fqdn;
    entry["public_key"] = site.public_key;
    sites.push_back(std::move(entry));
  }
  Json document = Json::object();
  document["client_id"] = config.client_id;
  document["display_name"] = config.display_name;
  document["port"] = config.port;
  document["ip"] = config.ip.to_string();
  document["allowed_sites"] = std::move(sites);
  try {
    return document.dump(2, ' ', false, Json::error_handler_t::strict);
  } catch (const Json::exception& e) {
    return std::unexpected(without_exception_id(e.what()));
  }
}

std::expected<NimbrelConfig, std::string> read(std::string_view text) {
  // The parser would skip a byte-order mark silently; the format has none.
  if (text.starts_with("\xEF\xBB\xBF")) {
    return std::unexpected(std::string("the file starts with a byte-order mark"));
  }
  ConfigReader reader;
  try {
    Json::sax_parse(text, &reader, nlohmann::detail::input_format_t::json, /*strict=*/true,
                    /*ignore_comments=*/false);
  } catch (const std::exception& e) {
    return std::unexpected(without_exception_id(e.what()));
  }
  return std::move(reader).result();
}

}  // namespace nimbrel::common::config_json
