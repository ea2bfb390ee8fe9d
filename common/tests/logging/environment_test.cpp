/*
 * Tests environment_value, which reads a variable as UTF-8 text, and colour_from_env, which
 * decides colour from NO_COLOR. Each case sets the variable in its raw platform form through
 * VariableInPlace, reads it back, and the variable's earlier state is restored when the case's
 * scope ends.
 */
#include "nimbrel/common/environment.hpp"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <stdlib.h>
#endif

#include <optional>
#include <string>
#include <vector>

#include "nimbrel/common/logging/line_format.hpp"

namespace nimbrel::common::logging {
namespace {

// Raw values as the system holds them: bytes on POSIX, UTF-16 on Windows.
#ifdef _WIN32
using RawValue = std::wstring;
#else
using RawValue = std::string;
#endif

// Sets (or, with nothing, removes) a variable for the test's duration.
class VariableInPlace {
 public:
  // The earlier value is read before set() overwrites it, so the destructor can put it back.
  VariableInPlace(const char* name, const std::optional<RawValue>& value) : name_(name) {
    previous_ = environment_value(name);
    set(value);
  }
  ~VariableInPlace() {
    if (previous_) {
      // The variables these tests touch hold ASCII text when the test starts.
      set(RawValue(previous_->begin(), previous_->end()));
    } else {
      set(std::nullopt);
    }
  }
  VariableInPlace(const VariableInPlace&) = delete;
  VariableInPlace& operator=(const VariableInPlace&) = delete;

 private:
  void set(const std::optional<RawValue>& value) {
#ifdef _WIN32
    const std::wstring wide_name(name_.begin(), name_.end());
    // A null value pointer deletes the variable on Windows.
    SetEnvironmentVariableW(wide_name.c_str(), value ? value->c_str() : nullptr);
#else
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
#endif
  }

  std::string name_;
  // An empty optional means the variable was unset at the start, and it is removed again on
  // destruction.
  std::optional<std::string> previous_;
};

TEST(LogEnvironment, ReadsValuesAsUtf8) {
  struct Case {
    std::string name;
    std::optional<RawValue> raw;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"unset", std::nullopt, std::nullopt},
      {"empty", RawValue(), std::string()},
      {"plain", RawValue({'d', 'e', 'b', 'u', 'g'}), "debug"},
#ifdef _WIN32
      {"non-ASCII", L"Z\u00fcrich \u6771\u4eac", "Z\u00fcrich \u6771\u4eac"},
      {"beyond the basic plane", L"\U0001F600", "\U0001F600"},
      // A lone surrogate comes back encoded on its own, which no strict
      // UTF-8 check accepts.
      {"lone surrogate", std::wstring(1, wchar_t(0xd800)), "\xed\xa0\x80"},
      {"long", std::wstring(5000, L'x'), std::string(5000, 'x')},
#else
      {"non-ASCII", "Z\u00fcrich", "Z\u00fcrich"},
      {"invalid bytes kept", "\xff", "\xff"},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared inside the loop so each case's variable is restored before the next case sets it.
    VariableInPlace variable("NIMBREL_TEST_ENVIRONMENT", c.raw);
    EXPECT_EQ(environment_value("NIMBREL_TEST_ENVIRONMENT"), c.expected);
  }
}

TEST(LogEnvironment, NoColorTurnsColourOffOnlyWhenSetToValidText) {
  struct Case {
    std::string name;
    std::optional<RawValue> raw;
    Colour expected;
  };
  // Colour goes off for any non-empty value that reads as valid Unicode; an empty value, or one
  // that fails the conversion (a lone low surrogate on Windows, byte 0xff on POSIX), leaves it on.
  const std::vector<Case> cases = {
      {"unset", std::nullopt, Colour::on},
      {"empty", RawValue(), Colour::on},
      {"1", RawValue(1, '1'), Colour::off},
#ifdef _WIN32
      {"non-ASCII", L"\u00fc", Colour::off},
      {"not valid Unicode", std::wstring(1, wchar_t(0xdc00)), Colour::on},
#else
      {"non-ASCII", "\u00fc", Colour::off}, {"not valid Unicode", "\xff", Colour::on},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VariableInPlace variable("NO_COLOR", c.raw);
    EXPECT_EQ(colour_from_env(), c.expected);
  }
}

}  // namespace
}  // namespace nimbrel::common::logging
