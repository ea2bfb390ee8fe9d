/*
 * Turns the cloud API's JSON answers into the api_request records by handing a tree of handlers to
 * the strict_json reader, which calls `value` for each value, `member` for each object key,
 * `element` for each array item and `end` when an object closes. `Record` subclasses list their
 * members as name/handler pairs. Leaf handlers (`TextField`, `IntervalField`) write straight into
 * a result record owned by the root, and `ListOf` sends every array item to one reused handler.
 * Each public reader builds its root on the stack, runs the reader, then moves the filled record
 * out. The first failing handler's text is the whole error.
 */
#include "api_records_reader.hpp"

#include <functional>
#include <limits>
#include <utility>

#include "nimbrel/common/strict_json.hpp"

namespace nimbrel::installer::api_request::detail {

namespace {

using common::strict_json::Handler;
using common::strict_json::Next;
using common::strict_json::Outcome;
using common::strict_json::Type;
using common::strict_json::Value;

// Converts to every failing return type here (`Outcome`, `Next` and the readers' `std::expected`),
// so each handler fails with a single call.
std::unexpected<std::string> failure(std::string text) {
  return std::unexpected(std::move(text));
}

// The name a message gives the type of the value found.
std::string type_name(const Value& value) {
  switch (value.type) {
    case Type::Null:
      return "null";
    case Type::Boolean:
      return "boolean";
    case Type::String:
      return "string";
    case Type::Array:
      return "sequence";
    case Type::Object:
      return "map";
    case Type::Fraction:
      return "floating point number";
    case Type::NegativeInteger:
    case Type::UnsignedInteger:
      return "integer";
  }
  // Reached only for a type value outside the listed enumerators.
  return "value";
}

// A text member; an optional one also takes null, meaning absent.
class TextField : public Handler {
 public:
  // `name_` is a view, so the name must outlive the field; every caller passes a string literal.
  TextField(std::string_view name, std::string& target)
      : name_(name), store_([&target](std::string text) { target = std::move(text); }) {}
  TextField(std::string_view name, std::optional<std::string>& target)
      : name_(name),
        store_([&target](std::string text) { target = std::move(text); }),
        store_null_([&target] { target.reset(); }) {}
  // Each text read is added to the list.
  TextField(std::string_view name, std::vector<std::string>& list)
      : name_(name), store_([&list](std::string text) { list.push_back(std::move(text)); }) {}

  // Null counts as absent only for the optional-string constructor; for a required text or a list
  // item it fails as "invalid type: null, expected a string for `name`".
  Outcome value(Value& value) override {
    if (value.type == Type::Null && store_null_) {
      store_null_();
      return {};
    }
    if (value.type != Type::String) {
      return failure("invalid type: " + type_name(value) + ", expected a string for `" +
                     std::string(name_) + "`");
    }
    store_(std::move(value.text));
    return {};
  }

 private:
  std::string_view name_;
  std::function<void(std::string)> store_;
  std::function<void()> store_null_;
};

// `interval`: optional, an integer from 0 to 4294967295 ("-0" included).
class IntervalField : public Handler {
 public:
  explicit IntervalField(std::optional<std::uint32_t>& target) : target_(target) {}

  // Only `UnsignedInteger` is accepted: 4294967296, -5 or 2.5 all fail with the same range text,
  // and null clears the target.
  Outcome value(Value& value) override {
    if (value.type == Type::Null) {
      target_.reset();
      return {};
    }
    if (value.type != Type::UnsignedInteger ||
        value.unsigned_integer > std::numeric_limits<std::uint32_t>::max()) {
      return failure("invalid value: `interval` must be an integer from 0 to 4294967295");
    }
    target_ = static_cast<std::uint32_t>(value.unsigned_integer);
    return {};
  }

 private:
  std::optional<std::uint32_t>& target_;
};

// A record: a JSON object whose listed members occur at most once (required
// ones exactly once); other members are skipped whatever their value.
class Record : public Handler {
 public:
  // `seen_` is reset on every object, so one handler can read many objects, such as each element
  // of a list.
  Outcome value(Value& value) override {
    if (value.type == Type::Null && nullable_) {
      absent();
      return {};
    }
    if (value.type != Type::Object) {
      return failure("invalid type: " + type_name(value) + ", expected struct " +
                     std::string(name_));
    }
    seen_.assign(fields_.size(), false);
    start();
    return {};
  }

  // The search is linear over `fields_` in declaration order. A second occurrence of a listed name
  // fails. An unlisted name returns null, which tells the reader to skip that value.
  Next member(std::string_view name) override {
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (fields_[i].name != name) continue;
      if (seen_[i]) return failure("duplicate field `" + std::string(name) + "`");
      seen_[i] = true;
      return fields_[i].handler;
    }
    return nullptr;
  }

  // The first missing required field in `fields_` order is reported. `finish` runs only when all
  // required fields were seen, so a partial record is never committed.
  Outcome end() override {
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (!seen_[i] && fields_[i].required) {
        return failure("missing field `" + std::string(fields_[i].name) + "`");
      }
    }
    finish();
    return {};
  }

 protected:
  // `handler` points at a handler member of the derived object; derived constructors fill
  // `fields_` in their bodies, after those members exist.
  struct Field {
    std::string_view name;
    Handler* handler;
    bool required = true;
  };

  // A nullable record takes null for absent.
  explicit Record(std::string_view name, bool nullable = false)
      : name_(name), nullable_(nullable) {}

  // For a record read more than once (an element of a list) or optional: the
  // value starts, is complete, or is null.
  virtual void start() {}
  virtual void finish() {}
  virtual void absent() {}

  // Each derived constructor assigns this list; a name absent from it is skipped by `member`.
  std::vector<Field> fields_;

 private:
  std::string_view name_;
  bool nullable_;
  std::vector<bool> seen_;
};

// An array whose every element goes to one handler.
class ListOf : public Handler {
 public:
  ListOf(std::string expected, Handler& element)
      : expected_(std::move(expected)), element_(element) {}

  // Only the array's type is checked here. The items go one by one through `element`, which
  // returns the same handler each time.
  Outcome value(Value& value) override {
    if (value.type != Type::Array) {
      return failure("invalid type: " + type_name(value) + ", expected " + expected_);
    }
    return {};
  }
  Next element() override { return &element_; }

 private:
  std::string expected_;
  Handler& element_;
};

class AuthorizationRecord : public Record {
 public:
  // `verification_uri_complete` and `interval` are optional (`false`); the other three must each
  // occur exactly once.
  AuthorizationRecord() : Record("DeviceCodeAuthorizationResponse") {
    fields_ = {{"device_code", &device_code_},
               {"user_code", &user_code_},
               {"verification_uri", &verification_uri_},
               {"verification_uri_complete", &verification_uri_complete_, false},
               {"interval", &interval_, false}};
  }

  DeviceCodeAuthorizationResponse record;

 private:
  // These handlers hold references into `record`, which is declared above them, and fill it as
  // members arrive.
  TextField device_code_{"device_code", record.device_code};
  TextField user_code_{"user_code", record.user_code};
  TextField verification_uri_{"verification_uri", record.verification_uri};
  TextField verification_uri_complete_{"verification_uri_complete",
                                       record.verification_uri_complete};
  IntervalField interval_{record.interval};
};

class TokenErrorRecord : public Record {
 public:
  TokenErrorRecord() : Record("DeviceCodeTokenErrorResponse") {
    // Servers may leave the description out (it is optional in OAuth 2.0);
    // the answer is still a grant error and the code alone decides what follows.
    fields_ = {{"error", &error_}, {"error_description", &error_description_, false}};
  }

  // A missing or null description becomes an empty string.
  DeviceCodeTokenErrorResponse record() && {
    return {std::move(error_text_), std::move(description_).value_or("")};
  }

 private:
  std::string error_text_;
  std::optional<std::string> description_;
  TextField error_{"error", error_text_};
  TextField error_description_{"error_description", description_};
};

class TokenSuccessRecord : public Record {
 public:
  TokenSuccessRecord() : Record("DeviceCodeTokenSuccessResponse") {
    fields_ = {{"access_token", &access_token_}};
  }

  DeviceCodeTokenSuccessResponse record;

 private:
  TextField access_token_{"access_token", record.access_token};
};

class MessageRecord : public Record {
 public:
  explicit MessageRecord(std::vector<CloudConnectRequestMetaMessage>& messages)
      : Record("CloudConnectRequestMetaMessage"), messages_(messages) {
    fields_ = {{"level", &level_}, {"content", &content_}, {"date", &date_}};
  }

 private:
  // Clearing per element keeps one message's fields from leaking into the next; `finish` appends
  // only complete messages.
  void start() override { message_ = {}; }
  void finish() override { messages_.push_back(std::move(message_)); }

  std::vector<CloudConnectRequestMetaMessage>& messages_;
  CloudConnectRequestMetaMessage message_;
  TextField level_{"level", message_.level};
  TextField content_{"content", message_.content};
  TextField date_{"date", message_.date};
};

class MetaRecord : public Record {
 public:
  explicit MetaRecord(CloudConnectRequestMeta& meta)
      : Record("CloudConnectRequestMeta"), message_(meta.messages) {
    fields_ = {{"messages", &messages_}};
  }

 private:
  // `messages_` delivers every item of the `messages` array to this one handler, which appends to
  // `meta.messages`.
  MessageRecord message_;
  ListOf messages_{"a sequence for `messages`", message_};
};

class DataRecord : public Record {
 public:
  // Nullable: `"data": null` resets the optional, while an object replaces it only after
  // `publicKey` was read.
  explicit DataRecord(std::optional<CloudConnectResponseData>& data)
      : Record("CloudConnectResponseData", /*nullable=*/true), data_(data) {
    fields_ = {{"publicKey", &public_key_}};
  }

 private:
  void start() override { value_ = {}; }
  void finish() override { data_ = std::move(value_); }
  void absent() override { data_.reset(); }

  std::optional<CloudConnectResponseData>& data_;
  CloudConnectResponseData value_;
  TextField public_key_{"publicKey", value_.publicKey};
};

class CloudConnectRecord : public Record {
 public:
  CloudConnectRecord() : Record("CloudConnectResponse") {
    // `data` may be left out entirely, whereas `meta` is required.
    fields_ = {{"data", &data_, false}, {"meta", &meta_}};
  }

  CloudConnectResponse record;

 private:
  DataRecord data_{record.data};
  MetaRecord meta_{record.meta};
};

// Reads `text` with `root` and gives what `take` makes of it.
template <typename Root, typename Take>
auto read_with(std::string_view text, Take take)
    -> std::expected<decltype(take(std::declval<Root&>())), std::string> {
  // The root and its handlers live only for this call; `take` must move the result out before they
  // are destroyed.
  Root root;
  if (auto read = common::strict_json::read(text, root); !read) return failure(read.error());
  return take(root);
}

}  // namespace

std::expected<DeviceCodeAuthorizationResponse, std::string> read_authorization_response(
    std::string_view text) {
  return read_with<AuthorizationRecord>(text, [](auto& root) { return std::move(root.record); });
}

std::expected<DeviceCodeTokenErrorResponse, std::string> read_token_error_response(
    std::string_view text) {
  return read_with<TokenErrorRecord>(text, [](auto& root) { return std::move(root).record(); });
}

std::expected<DeviceCodeTokenSuccessResponse, std::string> read_token_success_response(
    std::string_view text) {
  return read_with<TokenSuccessRecord>(text, [](auto& root) { return std::move(root.record); });
}

std::expected<std::vector<std::string>, std::string> read_site_list(std::string_view text) {
  // The top-level value must be an array of strings. Each string is appended in order, and a
  // non-string item fails with "expected a string for `site`".
  struct SiteList : ListOf {
    SiteList() : ListOf("a sequence of strings", site_) {}
    std::vector<std::string> sites;
    TextField site_{"site", sites};
  };
  return read_with<SiteList>(text, [](auto& root) { return std::move(root.sites); });
}

std::expected<CloudConnectResponse, std::string> read_cloud_connect_response(
    std::string_view text) {
  return read_with<CloudConnectRecord>(text, [](auto& root) { return std::move(root.record); });
}

}  // namespace nimbrel::installer::api_request::detail
