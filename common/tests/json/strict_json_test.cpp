/*
 * Tests strict_json::read, which walks a JSON text and hands each value to a Handler, asking it
 * for a child handler at every object member and array element. Recorder logs each call as one
 * string, accepts or skips children by a fixed rule and can refuse one chosen call. The first test
 * compares the log with the expected calls for text that reads; the second checks that a refusal
 * or a syntax fault ends the read, and what the error text holds or leaves out.
 */
#include "nimbrel/common/strict_json.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nimbrel::common::strict_json {
namespace {

// Writes down every call the reader makes. Objects accept members whose name
// starts with "k" and skip the others; arrays accept their first two
// elements and skip the rest. A handler refuses what `refuse` names.
class Recorder : public Handler {
 public:
  explicit Recorder(std::vector<std::string>& log, std::string refuse = "")
      : log_(log), refuse_(std::move(refuse)) {}

  // Opening an array or object pushes a fresh element counter, which element() reads and end()
  // pops, so each nested container counts its own elements.
  Outcome value(Value& value) override {
    std::string seen;
    switch (value.type) {
      case Type::Null:
        seen = "null";
        break;
      case Type::Boolean:
        seen = value.boolean ? "true" : "false";
        break;
      case Type::NegativeInteger:
        seen = "neg " + std::to_string(value.negative_integer);
        break;
      case Type::UnsignedInteger:
        seen = "uint " + std::to_string(value.unsigned_integer);
        break;
      case Type::Fraction:
        seen = "fraction";
        break;
      case Type::String:
        seen = "string " + value.text;
        break;
      case Type::Array:
        seen = "[";
        elements_.push_back(0);
        break;
      case Type::Object:
        seen = "{";
        elements_.push_back(0);
        break;
    }
    log_.push_back(seen);
    // The refusal is matched against the line just logged, so refuse "uint 5" hits only that
    // value, and after it is in the log.
    if (refuse_ == seen) return std::unexpected("refused " + seen);
    return {};
  }

  Next member(std::string_view name) override {
    log_.push_back("member " + std::string(name));
    if (refuse_ == "member " + std::string(name)) return std::unexpected("refused " + refuse_);
    // A nullptr answer means the member's value is skipped, which is why "x" and everything inside
    // it never appear in the log.
    return name.starts_with("k") ? this : nullptr;
  }

  Next element() override {
    log_.push_back("element");
    // The post-increment compares the count before this element: counts 0 and 1 get this handler,
    // the third element and later get nullptr and are skipped.
    return elements_.back()++ < 2 ? this : nullptr;
  }

  Outcome end() override {
    elements_.pop_back();
    log_.push_back("end");
    if (refuse_ == "end") return std::unexpected(std::string("refused end"));
    return {};
  }

 private:
  std::vector<std::string>& log_;
  std::string refuse_;
  std::vector<int> elements_;
};

TEST(StrictJson, HandsEachValueToTheHandlerItsContainerNames) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> calls;
  };
  // In "scalars" only -0 (read as uint 0) and -7 are seen; the third and fourth elements are
  // skipped, leaving bare "element" lines. The 200000-deep case checks that skipping a value does
  // not fail at a depth no recursion could reach.
  const std::vector<Case> cases = {
      {"scalars",
       R"([-0, -7, 18446744073709551615, 1.5])",
       {"[", "element", "uint 0", "element", "neg -7", "element", "element", "end"}},
      {"a number beyond 64 bits is a fraction", "18446744073709551616", {"fraction"}},
      {"escapes arrive unescaped", R"("a\"\u00e9")", {"string a\"\xc3\xa9"}},
      {"members asked for by name, skipped ones never seen",
       R"({"k1": true, "x": {"k2": [1, 2]}, "k3": null})",
       {"{", "member k1", "true", "member x", "member k3", "null", "end"}},
      {"the contents of a skipped element are not seen",
       R"([[1, [2]], {"k": 3}, [{"k": 4}, 5], 6])",
       {"[", "element", "[", "element", "uint 1", "element", "[", "element", "uint 2", "end", "end",
        "element", "{", "member k", "uint 3", "end", "element", "element", "end"}},
      {"skipped nesting deeper than any stack",
       "[1, 2, " + std::string(200000, '[') + std::string(200000, ']') + "]",
       {"[", "element", "uint 1", "element", "uint 2", "element", "end"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> calls;
    Recorder root(calls);
    const Outcome read = strict_json::read(c.text, root);
    // gtest streams the message only when the expectation fails, so read.error() is called only on
    // a failed read.
    EXPECT_TRUE(read) << c.name << ": " << read.error();
    EXPECT_EQ(calls, c.calls) << c.name;
  }
}

TEST(StrictJson, TheFirstFailureEndsTheRead) {
  struct Case {
    const char* name;
    std::string text;
    std::string refuse;
    std::string error;   // part of the failure's text
    std::string absent;  // never part of it
  };
  // The control-character case also checks that the quoted string's contents (SECRET) are not
  // echoed in the error text.
  const std::vector<Case> cases = {
      {"a handler refuses a value", R"({"k": 5, "k": "x"})", "uint 5", "refused uint 5", ""},
      {"a handler refuses a member", R"({"k": 5, "kz": 1})", "member kz", "refused member kz", ""},
      {"a handler refuses at the end", "[]", "end", "refused end", ""},
      {"a refusal before a syntax fault wins", R"([true, "x")", "true", "refused true", ""},
      {"text after the value", "{} x", "", "expected end of input", "json.exception"},
      {"two values", "{}{}", "", "expected end of input", ""},
      {"empty", "", "", "unexpected end of input", ""},
      {"a comment", "// c\n{}", "", "invalid literal", ""},
      {"a raw control character is not quoted back", "[\"SECRET\x01\"]", "",
       "control character U+0001", "SECRET"},
      {"a lone surrogate", R"(["\ud800"])", "", "surrogate", ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> calls;
    Recorder root(calls, c.refuse);
    const Outcome read = strict_json::read(c.text, root);
    // ASSERT stops this test at a case that unexpectedly succeeds, since read.error() below needs
    // a failed read.
    ASSERT_FALSE(read) << c.name;
    EXPECT_NE(read.error().find(c.error), std::string::npos) << c.name << ": " << read.error();
    if (!c.absent.empty()) {
      EXPECT_EQ(read.error().find(c.absent), std::string::npos) << c.name << ": " << read.error();
    }
  }
}

}  // namespace
}  // namespace nimbrel::common::strict_json
