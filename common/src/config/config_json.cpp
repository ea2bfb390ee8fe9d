/*
 * Converts NimbrelConfig to and from its JSON text. Writing builds an ordered nlohmann document in
 * a fixed member order and dumps it strictly. Reading feeds a strict_json reader a tree of
 * handlers rooted at ConfigRecord: each Record accepts an object or an array form, routes each
 * member or element to a child handler, and checks completeness at the end. Child handlers
 * type-check each value and store it through a reference into ConfigRecord::config, so the result
 * is built in place and moved out only on success.
 */
#include "config_json.hpp"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "nimbrel/common/strict_json.hpp"

namespace nimbrel::common::config_json {

namespace {

using Json = nlohmann::ordered_json;
using strict_json::Handler;
using strict_json::Next;
using strict_json::Outcome;
using strict_json::Type;
using strict_json::Value;

// What a message says was found instead of the expected value.
std::string found(const Value& value) {
  // Names only the kind of value, not its content, so messages never quote the file's text.
  switch (value.type) {
    case Type::Null:
      return "null";
    case Type::Boolean:
      return "a boolean";
    case Type::NegativeInteger:
      return "a negative number";
    case Type::UnsignedInteger:
      return "a number";
    case Type::Fraction:
      return "a fractional number";
    case Type::String:
      return "a string";
    case Type::Array:
      return "an array";
    case Type::Object:
      return "an object";
  }
  // For a type outside the listed cases.
  return "a value";
}

std::unexpected<std::string> failure(std::string text) {
  return std::unexpected(std::move(text));
}

// A text member. `where` names the site it belongs to, for messages.
class TextMember : public Handler {
 public:
  TextMember(std::string_view name, std::string& target, const std::string& where)
      : name_(name), target_(target), where_(where) {}

  Outcome value(Value& value) override {
    if (value.type != Type::String) {
      return failure(where_ + "`" + std::string(name_) + "` must be a string, found " +
                     found(value));
    }
    // The text is moved out of the parsed value; where_ is read at failure time, so a site's
    // current number appears in the message.
    target_ = std::move(value.text);
    return {};
  }

 private:
  // target_ and where_ refer into the owning record, which constructs this handler and outlives
  // it.
  std::string_view name_;
  std::string& target_;
  const std::string& where_;
};

class PortMember : public Handler {
 public:
  explicit PortMember(std::uint16_t& target) : target_(target) {}

  Outcome value(Value& value) override {
    // Only the unsigned type passes, so negative and fractional numbers fail like too-large ones:
    // 70000 fails, 8080 is stored.
    if (value.type != Type::UnsignedInteger || value.unsigned_integer > 65535) {
      return failure("`port` must be an integer from 0 to 65535");
    }
    target_ = static_cast<std::uint16_t>(value.unsigned_integer);
    return {};
  }

 private:
  std::uint16_t& target_;
};

class IpMember : public Handler {
 public:
  explicit IpMember(IpAddr& target) : target_(target) {}

  Outcome value(Value& value) override {
    if (value.type != Type::String) return failure("`ip` must be a string, found " + found(value));
    // The parsed address is stored, not the text it came from.
    auto ip = IpAddr::parse(value.text);
    if (!ip) return failure("`ip` does not hold a valid IP address");
    target_ = *ip;
    return {};
  }

 private:
  IpAddr& target_;
};

// A record written either as an object of named members in any order (others
// skipped, each known one exactly once) or as an array of its members' values
// in their fixed order.
class Record : public Handler {
 public:
  struct Member {
    std::string_view name;
    Handler* handler;
  };

  Outcome value(Value& value) override {
    // start() runs before the shape check so a subclass can set where_ first: a third site given
    // as a number fails as "site 3: expected a site ..., found a number".
    start();
    if (value.type != Type::Object && value.type != Type::Array) {
      return failure(where_ + std::string(shape_) + ", found " + found(value));
    }
    as_array_ = value.type == Type::Array;
    // Bookkeeping is reset for each value, because one Record instance handles every value of its
    // kind in turn.
    seen_.assign(members_.size(), false);
    count_ = 0;
    return {};
  }

  // A linear search over the known names; an unknown name yields nullptr, which under the class
  // rule means the member is skipped.
  Next member(std::string_view name) override {
    for (std::size_t i = 0; i < members_.size(); ++i) {
      if (members_[i].name != name) continue;
      if (seen_[i]) return failure(where_ + "duplicate member `" + std::string(name) + "`");
      seen_[i] = true;
      return members_[i].handler;
    }
    return nullptr;
  }

  Next element() override {
    // In array form, elements map to members in their listed order; one element past the last
    // fails, so a sixth configuration element gives "expected 5 values in the configuration array,
    // found more".
    if (count_ == members_.size()) return failure(where_ + expected_count() + "more");
    return members_[count_++].handler;
  }

  Outcome end() override {
    // A short array fails with its count: three elements give "... found 3".
    if (as_array_ && count_ != members_.size()) {
      return failure(where_ + expected_count() + std::to_string(count_));
    }
    // The object form needs every member seen; this loop does not run for the array form.
    for (std::size_t i = 0; !as_array_ && i < members_.size(); ++i) {
      if (!seen_[i]) {
        return failure(where_ + "missing member `" + std::string(members_[i].name) + "`");
      }
    }
    // finish() runs only after every check passes, so a failed site is never appended.
    finish();
    return {};
  }

 protected:
  // `shape` says what the record may be; `array_name` names its array form.
  Record(std::string_view shape, std::string_view array_name)
      : shape_(shape), array_name_(array_name) {}

  // Before a value, to reset what the last one left; after a complete one.
  virtual void start() = 0;
  virtual void finish() = 0;

  // Each subclass constructor fills this list, and its order is the array form's order.
  std::vector<Member> members_;
  std::string where_;  // put before every message about this record

 private:
  std::string expected_count() const {
    return "expected " + std::to_string(members_.size()) + " values in " +
           std::string(array_name_) + ", found ";
  }

  std::string_view shape_;
  std::string_view array_name_;
  bool as_array_ = false;
  // Parallel to members_: which names the object form has already seen.
  std::vector<bool> seen_;
  std::size_t count_ = 0;
};

class SiteRecord : public Record {
 public:
  explicit SiteRecord(std::vector<AllowedSites>& sites)
      : Record("expected a site as an object or an array of two strings", "a site array"),
        sites_(sites) {
    members_ = {{"fqdn", &fqdn_}, {"public_key", &public_key_}};
  }

 private:
  void start() override {
    // Assigning in place keeps the references that fqdn_ and public_key_ hold into site_ valid.
    site_ = {};
    // The one-based number of the site about to be read, from how many sites were already kept.
    where_ = "site " + std::to_string(sites_.size() + 1) + ": ";
  }
  void finish() override { sites_.push_back(std::move(site_)); }

  std::vector<AllowedSites>& sites_;
  AllowedSites site_;
  // site_ is declared above these handlers, so it is constructed before they bind to its fields.
  TextMember fqdn_{"fqdn", site_.fqdn, where_};
  TextMember public_key_{"public_key", site_.public_key, where_};
};

class SiteList : public Handler {
 public:
  explicit SiteList(std::vector<AllowedSites>& sites) : site_(sites) {}

  Outcome value(Value& value) override {
    if (value.type != Type::Array) {
      return failure("`allowed_sites` must be an array, found " + found(value));
    }
    return {};
  }
  // The same SiteRecord serves every element; its start() resets it each time.
  Next element() override { return &site_; }

 private:
  SiteRecord site_;
};

// The whole file. Nothing of a document is kept, and values of unknown
// members are skipped by counting, so deep nesting costs no stack.
class ConfigRecord : public Record {
 public:
  ConfigRecord()
      : Record("expected an object or an array of five values", "the configuration array") {
    members_ = {{"client_id", &client_id_},
                {"display_name", &display_name_},
                {"port", &port_},
                {"ip", &ip_},
                {"allowed_sites", &sites_}};
  }

  // The handlers below refer into this object, so it is declared before them and must stay at this
  // address while reading.
  NimbrelConfig config;

 private:
  // Clears every field, allowed_sites included, before a document's values are stored.
  void start() override { config = {}; }
  void finish() override {}

  TextMember client_id_{"client_id", config.client_id, where_};
  TextMember display_name_{"display_name", config.display_name, where_};
  PortMember port_{config.port};
  IpMember ip_{config.ip};
  SiteList sites_{config.allowed_sites};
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
  // Written as the address's canonical text, not the text it was read from.
  document["ip"] = config.ip.to_string();
  document["allowed_sites"] = std::move(sites);
  try {
    // Two-space indent, ensure_ascii false so non-ASCII text stays UTF-8, and the strict handler,
    // which throws on invalid UTF-8.
    return document.dump(2, ' ', false, Json::error_handler_t::strict);
  } catch (const Json::exception& e) {
    return std::unexpected(strict_json::failure_text(e));
  }
}

std::expected<NimbrelConfig, std::string> read(std::string_view text) {
  // The parser would skip a byte-order mark silently; the format has none.
  if (text.starts_with("\xEF\xBB\xBF")) {
    return std::unexpected(std::string("the file starts with a byte-order mark"));
  }
  // The reader is filled in place; its config is moved out only when strict_json::read succeeds.
  ConfigRecord reader;
  if (auto read = strict_json::read(text, reader); !read) return std::unexpected(read.error());
  return std::move(reader.config);
}

}  // namespace nimbrel::common::config_json
