/*
 * Reads the installer's API responses from JSON text into typed records and refuses what a lenient
 * reader would let through. parse_document runs nlohmann's SAX parser with DocumentBuilder, which
 * builds the tree itself so that it can note every member name repeated within one object.
 * RecordReader then looks members up by name and fails on such a repeat, on a missing required
 * member or on a wrong type. Each public reader parses one document, walks it with NIMBREL_TRY and
 * returns the first error it meets; members it does not ask for are ignored.
 */
#include "strict_json.hpp"

#include <deque>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>
#include <utility>

namespace nimbrel::installer::api_request::detail {

namespace {

using json = nlohmann::json;

// Deeper documents are refused rather than risking the stack on them.
constexpr std::size_t kMaxDepth = 128;

// The tree and its duplicate records belong together: duplicates are keyed by the address of an
// object inside root, so they mean nothing apart from it.
struct Document {
  json root;
  // (object, member name) pairs that occurred more than once in that object.
  std::set<std::pair<const json::object_t*, std::string>> duplicates;
  // Values of repeated members, kept alive so that no object address is reused.
  std::deque<json> discarded;
};

// Receives the parser's events in document order and builds the tree top-down: stack_ holds the
// containers opened and not yet closed, and pending_ holds the slot that key chose for the next
// value of the innermost object. A handler that returns false stops the parse; only binary values,
// too deep nesting and parse errors do so.
class DocumentBuilder {
 public:
  explicit DocumentBuilder(Document& document) : document_(document) {}

  // put never returns nullptr, so these value handlers always return true.
  bool null() { return put(nullptr) != nullptr; }
  bool boolean(bool value) { return put(value) != nullptr; }
  bool number_integer(json::number_integer_t value) { return put(value) != nullptr; }
  bool number_unsigned(json::number_unsigned_t value) { return put(value) != nullptr; }
  // The number's source text is dropped; only the parsed double is kept.
  bool number_float(json::number_float_t value, const json::string_t&) {
    return put(value) != nullptr;
  }
  bool string(json::string_t& value) { return put(std::move(value)) != nullptr; }
  bool binary(json::binary_t&) { return fail("binary values are not JSON"); }

  bool start_object(std::size_t) { return open(json::object()); }
  bool start_array(std::size_t) { return open(json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  // A repeated name is recorded and its value is parked in discarded, so the first value stays in
  // the tree; find still fails on that name because it checks duplicates first. The deque's
  // emplace_back leaves earlier elements in place, so older pending_ pointers into it stay valid.
  bool key(json::string_t& name) {
    json& object = *stack_.back();
    if (object.contains(name)) {
      document_.duplicates.emplace(&object.get_ref<const json::object_t&>(), name);
      pending_ = &document_.discarded.emplace_back();
    } else {
      pending_ = &object[name];
    }
    return true;
  }

  // Keeps only nlohmann's text after its bracketed exception tag; a message without such a tag is
  // kept whole.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) {
    std::string_view text = error.what();
    // "[json.exception.parse_error.101] parse error at line 1, ..." without the tag
    if (auto tag_end = text.find("] "); text.starts_with("[json.") && tag_end != text.npos) {
      text.remove_prefix(tag_end + 2);
    }
    return fail(std::string(text));
  }

  const std::string& error() const { return error_; }

 private:
  // Stores the value where the current context wants it: as the root when nothing is open,
  // appended to an open array, or into the slot key chose. The returned pointer stays usable while
  // that container is open, because nothing is added to its parent until it closes.
  json* put(json value) {
    if (stack_.empty()) {
      document_.root = std::move(value);
      return &document_.root;
    }
    json& container = *stack_.back();
    if (container.is_array()) {
      container.push_back(std::move(value));
      return &container.back();
    }
    *pending_ = std::move(value);
    return pending_;
  }

  // The empty container is placed first and then becomes the innermost one. With kMaxDepth 128,
  // the 128th nested container opens (stack size 127) and the 129th fails (stack size 128).
  bool open(json empty) {
    if (stack_.size() >= kMaxDepth) return fail("recursion limit exceeded");
    stack_.push_back(put(std::move(empty)));
    return true;
  }

  // The parser sends an end only after its matching start, so the stack is not empty here.
  bool close() {
    stack_.pop_back();
    return true;
  }

  // Only the first failure's text is kept; later ones leave it as it is.
  bool fail(std::string text) {
    if (error_.empty()) error_ = std::move(text);
    return false;
  }

  Document& document_;
  std::vector<json*> stack_;
  json* pending_ = nullptr;
  std::string error_;
};

// sax_parse returns false when a handler refused or the text is not one complete JSON value;
// strict also refuses text after it. A refusal without a text of its own becomes "invalid JSON",
// and exceptions from the library become errors instead of propagating.
std::expected<Document, std::string> parse_document(std::string_view text) {
  Document document;
  DocumentBuilder builder(document);
  bool ok = false;
  try {
    ok = json::sax_parse(text, &builder, json::input_format_t::json, /*strict=*/true);
  } catch (const std::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
  if (!ok) {
    return std::unexpected(builder.error().empty() ? std::string("invalid JSON") : builder.error());
  }
  return document;
}

// One JSON object read as a record: members looked up by name, each at most once.
class RecordReader {
 public:
  // A non-object names the expected record: an array, for example, gives "invalid type: sequence,
  // expected struct CloudConnectResponse".
  static std::expected<RecordReader, std::string> of(const Document& document, const json& value,
                                                     std::string_view record) {
    if (!value.is_object()) {
      return std::unexpected("invalid type: " + type_name(value) + ", expected struct " +
                             std::string(record));
    }
    return RecordReader(document, value);
  }

  // nullptr when the member is absent.
  std::expected<const json*, std::string> find(std::string_view name) const {
    const std::string key(name);
    // The duplicate check comes first, so a repeated member fails even where it is optional and
    // even though the tree holds its first value.
    if (document_->duplicates.contains({&object_->get_ref<const json::object_t&>(), key})) {
      return std::unexpected("duplicate field `" + key + "`");
    }
    auto it = object_->find(key);
    return it == object_->end() ? nullptr : &*it;
  }

  // An absent member becomes "missing field"; a present null is returned and left to the caller's
  // type check, which then reports "invalid type: null".
  std::expected<const json*, std::string> required(std::string_view name) const {
    auto value = find(name);
    if (value && *value == nullptr) {
      return std::unexpected("missing field `" + std::string(name) + "`");
    }
    return value;
  }

  std::expected<std::string, std::string> required_string(std::string_view name) const {
    auto value = required(name);
    if (!value) return std::unexpected(value.error());
    return as_string(**value, name);
  }

  std::expected<std::optional<std::string>, std::string> optional_string(
      std::string_view name) const {
    auto value = find(name);
    if (!value) return std::unexpected(value.error());
    // Absent and null both mean no value; any other non-string type is an error.
    if (*value == nullptr || (*value)->is_null()) return std::nullopt;
    return as_string(**value, name);
  }

  static std::expected<std::string, std::string> as_string(const json& value,
                                                           std::string_view name) {
    if (!value.is_string()) {
      return std::unexpected("invalid type: " + type_name(value) + ", expected a string for `" +
                             std::string(name) + "`");
    }
    return value.get<std::string>();
  }

  // Both integer kinds fall through to the default; binary values never get here, because
  // DocumentBuilder refuses them.
  static std::string type_name(const json& value) {
    switch (value.type()) {
      case json::value_t::null:
        return "null";
      case json::value_t::boolean:
        return "boolean";
      case json::value_t::string:
        return "string";
      case json::value_t::array:
        return "sequence";
      case json::value_t::object:
        return "map";
      case json::value_t::number_float:
        return "floating point number";
      default:
        return "integer";
    }
  }

 private:
  RecordReader(const Document& document, const json& object)
      : document_(&document), object_(&object) {}

  const Document* document_;
  const json* object_;
};

// Binds the result of an expected-returning step or returns its error.
#define NIMBREL_TRY(target, expression)                                  \
  auto target##_result = (expression);                                   \
  if (!target##_result) return std::unexpected(target##_result.error()); \
  auto target = std::move(*target##_result)

// Accepts an unsigned JSON integer up to 4294967295: 5 gives 5, while 4294967296 fails. Absent or
// null means no interval. Negative integers and all floats, 5.0 included, fail, except "-0", which
// nlohmann reads as the signed integer 0.
std::expected<std::optional<std::uint32_t>, std::string> read_interval(const RecordReader& reader) {
  NIMBREL_TRY(value, reader.find("interval"));
  if (value == nullptr || value->is_null()) return std::nullopt;
  constexpr auto max = std::numeric_limits<std::uint32_t>::max();
  if (value->is_number_unsigned() && value->get<json::number_unsigned_t>() <= max) {
    return static_cast<std::uint32_t>(value->get<json::number_unsigned_t>());
  }
  if (value->is_number_integer() && !value->is_number_unsigned() &&
      value->get<json::number_integer_t>() == 0) {
    return 0u;  // "-0"
  }
  return std::unexpected("invalid value: `interval` must be an integer from 0 to 4294967295");
}

// Each message must be an object with string members level, content and date.
std::expected<CloudConnectRequestMetaMessage, std::string> read_message(const Document& document,
                                                                        const json& value) {
  NIMBREL_TRY(reader, RecordReader::of(document, value, "CloudConnectRequestMetaMessage"));
  NIMBREL_TRY(level, reader.required_string("level"));
  NIMBREL_TRY(content, reader.required_string("content"));
  NIMBREL_TRY(date, reader.required_string("date"));
  return CloudConnectRequestMetaMessage{std::move(level), std::move(content), std::move(date)};
}

}  // namespace

// verification_uri_complete and interval may be absent or null, but a wrong type in either is
// still an error.
std::expected<DeviceCodeAuthorizationResponse, std::string> read_authorization_response(
    std::string_view text) {
  NIMBREL_TRY(document, parse_document(text));
  NIMBREL_TRY(reader, RecordReader::of(document, document.root, "DeviceCodeAuthorizationResponse"));
  NIMBREL_TRY(device_code, reader.required_string("device_code"));
  NIMBREL_TRY(user_code, reader.required_string("user_code"));
  NIMBREL_TRY(verification_uri, reader.required_string("verification_uri"));
  NIMBREL_TRY(verification_uri_complete, reader.optional_string("verification_uri_complete"));
  NIMBREL_TRY(interval, read_interval(reader));
  return DeviceCodeAuthorizationResponse{std::move(device_code), std::move(user_code),
                                         std::move(verification_uri),
                                         std::move(verification_uri_complete), interval};
}

std::expected<DeviceCodeTokenErrorResponse, std::string> read_token_error_response(
    std::string_view text) {
  NIMBREL_TRY(document, parse_document(text));
  NIMBREL_TRY(reader, RecordReader::of(document, document.root, "DeviceCodeTokenErrorResponse"));
  NIMBREL_TRY(error, reader.required_string("error"));
  // Servers may leave the description out (it is optional in OAuth 2.0); the
  // answer is still a grant error and the code alone decides what follows.
  NIMBREL_TRY(error_description, reader.optional_string("error_description"));
  // An absent or null description becomes an empty string.
  return DeviceCodeTokenErrorResponse{std::move(error), std::move(error_description).value_or("")};
}

std::expected<DeviceCodeTokenSuccessResponse, std::string> read_token_success_response(
    std::string_view text) {
  NIMBREL_TRY(document, parse_document(text));
  NIMBREL_TRY(reader, RecordReader::of(document, document.root, "DeviceCodeTokenSuccessResponse"));
  NIMBREL_TRY(access_token, reader.required_string("access_token"));
  return DeviceCodeTokenSuccessResponse{std::move(access_token)};
}

// The root must be an array of strings. An empty array gives an empty list, and the first
// non-string element fails the whole list with an error naming `site`.
std::expected<std::vector<std::string>, std::string> read_site_list(std::string_view text) {
  NIMBREL_TRY(document, parse_document(text));
  if (!document.root.is_array()) {
    return std::unexpected("invalid type: " + RecordReader::type_name(document.root) +
                           ", expected a sequence of strings");
  }
  std::vector<std::string> sites;
  sites.reserve(document.root.size());
  for (const json& element : document.root) {
    NIMBREL_TRY(site, RecordReader::as_string(element, "site"));
    sites.push_back(std::move(site));
  }
  return sites;
}

std::expected<CloudConnectResponse, std::string> read_cloud_connect_response(
    std::string_view text) {
  NIMBREL_TRY(document, parse_document(text));
  NIMBREL_TRY(reader, RecordReader::of(document, document.root, "CloudConnectResponse"));

  CloudConnectResponse response;
  // data may be absent or null, which leaves response.data at its default; when present it must be
  // an object with a string publicKey.
  NIMBREL_TRY(data, reader.find("data"));
  if (data != nullptr && !data->is_null()) {
    NIMBREL_TRY(data_reader, RecordReader::of(document, *data, "CloudConnectResponseData"));
    NIMBREL_TRY(public_key, data_reader.required_string("publicKey"));
    response.data = CloudConnectResponseData{std::move(public_key)};
  }

  // meta and its messages are required, messages must be an array, and the first bad message fails
  // the whole response.
  NIMBREL_TRY(meta, reader.required("meta"));
  NIMBREL_TRY(meta_reader, RecordReader::of(document, *meta, "CloudConnectRequestMeta"));
  NIMBREL_TRY(messages, meta_reader.required("messages"));
  if (!messages->is_array()) {
    return std::unexpected("invalid type: " + RecordReader::type_name(*messages) +
                           ", expected a sequence for `messages`");
  }
  for (const json& element : *messages) {
    NIMBREL_TRY(message, read_message(document, element));
    response.meta.messages.push_back(std::move(message));
  }
  return response;
}

}  // namespace nimbrel::installer::api_request::detail
