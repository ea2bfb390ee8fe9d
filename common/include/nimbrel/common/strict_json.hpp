// Strict, streaming reading of one JSON text into the caller's records.
//
// The text must hold exactly one JSON value with only whitespace around it.
// The reader keeps no document: each value goes to the handler that its
// container names, and a value nobody asks for is skipped by counting its
// brackets, so nesting costs neither stack nor memory and duplicate members
// can be refused where a document would keep the last one silently. The
// first failure ends the read; its text is the one a handler gave, or the
// parser's description of a syntax fault (without quoting the text read).
//
// Usage:
//   class Name : public strict_json::Handler {           // reads a string
//     strict_json::Outcome value(strict_json::Value& v) override {
//       if (v.type != strict_json::Type::String) return std::unexpected("not a string");
//       name = std::move(v.text);
//       return {};
//     }
//    public:
//     std::string name;
//   };
//   Name handler;
//   if (auto read = strict_json::read(R"("x")", handler); !read) return read.error();
#pragma once

#include <cstdint>
#include <exception>
#include <expected>
#include <string>
#include <string_view>

namespace nimbrel::common::strict_json {

enum class Type : std::uint8_t {
  Null,
  Boolean,
  NegativeInteger,  // "-0" counts as the unsigned 0
  UnsignedInteger,
  Fraction,  // a number with a fraction or an exponent, or one beyond 64 bits
  String,
  Array,
  Object,
};

// What starts where a handler's value stands: a whole scalar, or the opening
// of an array or object whose contents follow.
struct Value {
  Type type = Type::Null;
  bool boolean = false;
  std::int64_t negative_integer = 0;
  std::uint64_t unsigned_integer = 0;
  std::string text{};  // the string, unescaped
};

using Outcome = std::expected<void, std::string>;
class Handler;
// The handler of a member or element, or nullptr to skip its value.
using Next = std::expected<Handler*, std::string>;

// Receives one value. A handler that accepts an array or object receives its
// elements or members until end(); a handler may serve one value after
// another (each site of a list), never two at once.
class Handler {
 public:
  virtual ~Handler() = default;
  // Refusing the value ends the read with the returned text.
  virtual Outcome value(Value& value) = 0;
  // In an accepted object, before each member's value.
  virtual Next member(std::string_view name);
  // In an accepted array, before each element.
  virtual Next element();
  // The accepted array or object closes.
  virtual Outcome end();
};

Outcome read(std::string_view text, Handler& root);

// The text of a failure of the JSON library (reading or writing), without the
// library's tag.
std::string failure_text(const std::exception& failure);

}  // namespace nimbrel::common::strict_json
