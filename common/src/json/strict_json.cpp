#include "nimbrel/common/strict_json.hpp"

#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

namespace nimbrel::common::strict_json {

Next Handler::member(std::string_view) {
  return nullptr;
}
Next Handler::element() {
  return nullptr;
}
Outcome Handler::end() {
  return {};
}

std::string failure_text(const std::exception& failure) {
  // nlohmann prefixes its messages with an id such as
  // "[json.exception.parse_error.101] "; the reader of our texts needs none.
  std::string_view text = failure.what();
  if (text.starts_with("[json.exception.")) {
    const auto end = text.find("] ");
    if (end != std::string_view::npos) text.remove_prefix(end + 2);
  }
  return std::string(text);
}

namespace {

using Json = nlohmann::json;

// Hands the parser's events to the handlers. The open containers whose
// handler accepted them are a stack of handler pointers; inside a skipped
// value only its depth is counted.
class Dispatcher {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  explicit Dispatcher(Handler& root) : root_(root) {}

  Outcome result() && {
    if (!error_.empty()) return std::unexpected(std::move(error_));
    return {};
  }

  bool null() { return scalar(Value{.type = Type::Null}); }
  bool boolean(bool value) { return scalar(Value{.type = Type::Boolean, .boolean = value}); }
  bool number_integer(number_integer_t value) {
    if (value >= 0) return number_unsigned(static_cast<number_unsigned_t>(value));
    return scalar(Value{.type = Type::NegativeInteger, .negative_integer = value});
  }
  bool number_unsigned(number_unsigned_t value) {
    return scalar(Value{.type = Type::UnsignedInteger, .unsigned_integer = value});
  }
  bool number_float(number_float_t, const string_t&) {
    return scalar(Value{.type = Type::Fraction});
  }
  bool string(string_t& text) {
    if (skip_depth_ > 0) return true;
    return scalar(Value{.type = Type::String, .text = std::move(text)});
  }
  bool binary(binary_t&) { return fail("binary values are not JSON"); }

  bool start_object(std::size_t) { return open(Type::Object); }
  bool start_array(std::size_t) { return open(Type::Array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(string_t& name) {
    if (skip_depth_ > 0) return true;
    return take(open_.back()->member(name), member_handler_);
  }

  bool parse_error(std::size_t, const std::string& last_token,
                   const nlohmann::detail::exception& ex) {
    // The message repeats the text read last; drop it so that a description
    // never carries the content (a configuration's or a server's secrets).
    std::string message = failure_text(ex);
    const std::string echoed = "; last read: '" + last_token + "'";
    if (const auto at = message.find(echoed); at != std::string::npos) {
      message.erase(at, echoed.size());
    }
    return fail(std::move(message));
  }

 private:
  // The handler of the value that starts now, or nullptr when it is skipped.
  bool next_handler(Handler*& handler) {
    if (open_.empty()) {
      handler = &root_;
      return true;
    }
    if (in_object_.back()) {
      handler = member_handler_;
      return true;
    }
    return take(open_.back()->element(), handler);
  }

  bool take(Next next, Handler*& handler) {
    if (!next) return fail(std::move(next.error()));
    handler = *next;
    return true;
  }

  bool scalar(Value value) {
    if (skip_depth_ > 0) return true;
    Handler* handler = nullptr;
    if (!next_handler(handler)) return false;
    return handler == nullptr || done(handler->value(value));
  }

  bool open(Type type) {
    if (skip_depth_ > 0) return ++skip_depth_, true;
    Handler* handler = nullptr;
    if (!next_handler(handler)) return false;
    if (handler == nullptr) return ++skip_depth_, true;
    Value value{.type = type};
    if (!done(handler->value(value))) return false;
    open_.push_back(handler);
    in_object_.push_back(type == Type::Object);
    return true;
  }

  bool close() {
    if (skip_depth_ > 0) return --skip_depth_, true;
    Handler* handler = open_.back();
    open_.pop_back();
    in_object_.pop_back();
    return done(handler->end());
  }

  bool done(Outcome outcome) { return outcome ? true : fail(std::move(outcome.error())); }

  bool fail(std::string message) {
    if (error_.empty()) error_ = std::move(message);
    return false;
  }

  Handler& root_;
  std::vector<Handler*> open_;
  std::vector<bool> in_object_;
  Handler* member_handler_ = nullptr;  // of the member whose name was read last
  std::size_t skip_depth_ = 0;
  std::string error_;
};

}  // namespace

Outcome read(std::string_view text, Handler& root) {
  Dispatcher dispatcher(root);
  try {
    Json::sax_parse(text, &dispatcher, nlohmann::detail::input_format_t::json, /*strict=*/true,
                    /*ignore_comments=*/false);
  } catch (const std::exception& e) {
    return std::unexpected(failure_text(e));
  }
  return std::move(dispatcher).result();
}

}  // namespace nimbrel::common::strict_json
