/*
 * Pins down the exact text of one log line. format_line turns a time and a log::Event into a UTC
 * timestamp, a level right-aligned to five characters, the target with a colon, the message, its
 * fields and a closing line feed. The helper line gives every test the same fixed instant, so each
 * expected string can be written out in full. With Colour::on each piece is wrapped in its own
 * ANSI style and reset. Other tests check that control characters, separators and bidirectional
 * controls in the message and in Display values are spelled out as escapes, and they also test
 * append_debug_quoted, append_rfc3339_utc and colour_for_no_color directly.
 */
#include "nimbrel/common/logging/line_format.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "nimbrel/common/debug_quote.hpp"

namespace nimbrel::common::logging {
namespace {

using namespace std::chrono;
using log::Level;

// 31 January 2025, 23:59:59.9 UTC.
const system_clock::time_point kLateOn31January =
    sys_days{2025y / January / 31} + 23h + 59min + 59s + 900ms;

// Builds the event from the loose pieces and formats it. The time defaults to the fixed instant,
// so only a test that is about time would need to pass one.
std::string line(Level level, std::string_view target, std::string_view message,
                 std::vector<log::Field> fields, Colour colour,
                 system_clock::time_point time = kLateOn31January) {
  return format_line(time, log::Event{level, target, message, fields}, colour);
}

// With colour off, a single space separates the time from the level. INFO is padded by
// right-alignment, which is why two spaces appear before it here.
TEST(LogLine, PlainLineHasTimeLevelTargetMessage) {
  EXPECT_EQ(
      line(Level::Info, "nimbrel_installer", "Checking for installer updates", {}, Colour::off),
      "2025-01-31T23:59:59.900000Z  INFO nimbrel_installer: Checking for installer updates\n");
}

// Each piece is styled on its own: dim (2) for the time and for the target with its colon, a
// colour for the level, italic (3) for a field name and dim for its '='. Each is closed by a reset
// (0) before the following space. The message stays unstyled, and a text field value is still
// quoted.
TEST(LogLine, ColouredLineCarriesTheStyleOfEachPiece) {
  EXPECT_EQ(
      line(Level::Info, "nimbrel_installer", "Checking for installer updates", {}, Colour::on),
      "\x1b[2m2025-01-31T23:59:59.900000Z\x1b[0m \x1b[32m INFO\x1b[0m "
      "\x1b[2mnimbrel_installer:\x1b[0m Checking for installer updates\n");
  EXPECT_EQ(
      line(Level::Error, "nimbrel_common", "Failed", {{"path", std::string("/tmp/x")}}, Colour::on),
      "\x1b[2m2025-01-31T23:59:59.900000Z\x1b[0m \x1b[31mERROR\x1b[0m "
      "\x1b[2mnimbrel_common:\x1b[0m Failed \x1b[3mpath\x1b[0m\x1b[2m=\x1b[0m\"/tmp/x\"\n");
}

// Level names are padded on the left to five characters, so INFO and WARN gain one leading space
// and the targets line up across levels.
TEST(LogLine, LevelsAreRightAlignedAndColoured) {
  struct Case {
    Level level;
    std::string plain;
    std::string coloured;
  };
  const std::vector<Case> cases = {
      {Level::Trace, "TRACE", "\x1b[35mTRACE\x1b[0m"},
      {Level::Debug, "DEBUG", "\x1b[34mDEBUG\x1b[0m"},
      {Level::Info, " INFO", "\x1b[32m INFO\x1b[0m"},
      {Level::Warn, " WARN", "\x1b[33m WARN\x1b[0m"},
      {Level::Error, "ERROR", "\x1b[31mERROR\x1b[0m"},
  };
  // Each level is checked in both modes. The coloured form shows that the padding space sits
  // inside the coloured span, not before it.
  for (const auto& c : cases) {
    EXPECT_EQ(line(c.level, "t", "m", {}, Colour::off),
              "2025-01-31T23:59:59.900000Z " + c.plain + " t: m\n");
    EXPECT_EQ(line(c.level, "t", "m", {}, Colour::on),
              "\x1b[2m2025-01-31T23:59:59.900000Z\x1b[0m " + c.coloured + " \x1b[2mt:\x1b[0m m\n");
  }
}

// Each field is written as a space, its name, '=' and a value chosen by type. Text is quoted.
// Signed and unsigned integers are written in decimal, and the largest 64-bit value comes out
// whole. The double appears as 0.25, a bool as true or false, and a Display value as its own text
// with its indented lines kept.
TEST(LogLine, FieldsFollowTheMessageByType) {
  EXPECT_EQ(line(Level::Info, "nimbrel_windows", "Service \"x\" started",
                 {{"name", std::string("quorvane-nimbrel")},
                  {"code", std::int64_t{-5}},
                  {"bytes", std::uint64_t{18446744073709551615u}},
                  {"ratio", 0.25},
                  {"ok", true},
                  {"trace", log::Display{"\n  0: main\n  1: start"}}},
                 Colour::off),
            "2025-01-31T23:59:59.900000Z  INFO nimbrel_windows: Service \"x\" started"
            " name=\"quorvane-nimbrel\" code=-5 bytes=18446744073709551615 ratio=0.25 ok=true"
            " trace=\n  0: main\n  1: start\n");
}

// What a server sends ends up in messages ("… has an error: <code>
// description <text>"): it must neither start a line that looks like an event
// of its own nor reach the terminal as an escape sequence.
TEST(LogLine, ControlCharactersInTheMessageAreSpelledOut) {
  struct Case {
    std::string message;
    std::string written;
  };
  const std::vector<Case> cases = {
      {"ordinary text: C:\\Windows \"quoted\" caf\xc3\xa9 \xe2\x9c\x93",
       "ordinary text: C:\\Windows \"quoted\" caf\xc3\xa9 \xe2\x9c\x93"},
      {"denied\n2025-01-31T23:59:59.900000Z ERROR nimbrel_common: forged",
       "denied\\n2025-01-31T23:59:59.900000Z ERROR nimbrel_common: forged"},
      {"over\rwritten", "over\\rwritten"},
      {"\x1b[2J\x1b]0;title\x07", "\\u{1b}[2J\\u{1b}]0;title\\u{7}"},
      {std::string("nul\0bell\x07"
                   "back\x08tab\tvt\x0b ff\x0c us\x1f",
                   29),
       "nul\\0bell\\u{7}back\\u{8}tab\\tvt\\u{b} ff\\u{c} us\\u{1f}"},
      {"del\x7f", "del\\u{7f}"},
      {"csi\xc2\x9b"
       "31m nel\xc2\x85",
       "csi\\u{9b}31m nel\\u{85}"},
      {"\xc2\xa0no-break space stays", "\xc2\xa0no-break space stays"},
  };
  for (const auto& c : cases) {
    const std::string prefix = "2025-01-31T23:59:59.900000Z ERROR t: ";
    // Streaming the expected text into the failure message shows which row broke.
    EXPECT_EQ(line(Level::Error, "t", c.message, {}, Colour::off), prefix + c.written + "\n")
        << c.written;
    // With colour only the line's own styling carries ESC.
    const std::string coloured = line(Level::Error, "t", c.message, {}, Colour::on);
    EXPECT_TRUE(coloured.ends_with("\x1b[0m " + c.written + "\n")) << coloured;
  }
}

// A line or paragraph separator shows as a line break in many viewers, and a
// bidirectional override or isolate can reorder what follows it so that a
// server text reads like the rest of the line or like another event: both
// are spelled out wherever text is written, while their neighbours and bytes
// that are not UTF-8 pass as they are.
TEST(LogLine, SeparatorsAndBidirectionalControlsAreSpelledOut) {
  struct Case {
    std::string text;
    std::string written;
  };
  const std::vector<Case> cases = {
      {"a\xe2\x80\xa8"
       "2025-01-31T23:59:59.900000Z ERROR t: forged",
       "a\\u{2028}2025-01-31T23:59:59.900000Z ERROR t: forged"},
      {"para\xe2\x80\xa9graph", "para\\u{2029}graph"},
      {"\xe2\x80\xa8  0: main", "\\u{2028}  0: main"},  // only a line feed keeps a frame's line
      {"\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad\xe2\x80\xae",
       "\\u{202a}\\u{202b}\\u{202c}\\u{202d}\\u{202e}"},
      {"\xe2\x81\xa6"
       "a\xe2\x81\xa7"
       "b\xe2\x81\xa8"
       "c\xe2\x81\xa9",
       "\\u{2066}a\\u{2067}b\\u{2068}c\\u{2069}"},
      // Neighbours: hyphenation point, narrow no-break space, invisible plus,
      // inhibit symmetric swapping.
      {"\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa4\xe2\x81\xaa",
       "\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa4\xe2\x81\xaa"},
      // Cut or stray bytes are not UTF-8 and stay as they came.
      {"cut \xe2\x80", "cut \xe2\x80"},
      {"cut \xe2", "cut \xe2"},
      {"stray \x80\xa8", "stray \x80\xa8"},
  };
  // Each text goes through the three writers of outside text: the message, a Display field value
  // and append_debug_quoted. All three must spell it out identically.
  for (const auto& c : cases) {
    EXPECT_EQ(line(Level::Error, "t", c.text, {}, Colour::off),
              "2025-01-31T23:59:59.900000Z ERROR t: " + c.written + "\n")
        << c.written;
    EXPECT_EQ(line(Level::Error, "t", "m", {{"trace", log::Display{c.text}}}, Colour::off),
              "2025-01-31T23:59:59.900000Z ERROR t: m trace=" + c.written + "\n")
        << c.written;
    std::string quoted;
    common::append_debug_quoted(quoted, c.text);
    EXPECT_EQ(quoted, "\"" + c.written + "\"") << c.written;
  }
}

TEST(LogLine, DisplayValuesKeepIndentedLinesOnly) {
  struct Case {
    std::string value;
    std::string written;
  };
  // In a Display value, a line feed stays raw only when a blank follows it. A tab after it, a
  // following timestamp, a trailing line feed and a carriage return are all escaped, so no line
  // that is kept can start at column zero and pass for an event.
  const std::vector<Case> cases = {
      // A call-stack trace stays readable, one frame per line.
      {"\n  0: main\n  1: start", "\n  0: main\n  1: start"},
      {"\n\t0: main", "\\n\\t0: main"},  // only blanks indent
      {"a\n2025-01-31T00:00:00.000000Z ERROR x: forged",
       "a\\n2025-01-31T00:00:00.000000Z ERROR x: forged"},
      {"ends\n", "ends\\n"},
      {"\r\n  0: \x1b[31mmain\x7f", "\\r\n  0: \\u{1b}[31mmain\\u{7f}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(line(Level::Error, "t", "m", {{"trace", log::Display{c.value}}}, Colour::off),
              "2025-01-31T23:59:59.900000Z ERROR t: m trace=" + c.written + "\n")
        << c.written;
  }
}

TEST(LogLine, TextValuesAreQuotedWithEscapes) {
  struct Case {
    std::string value;
    std::string written;
  };
  // append_debug_quoted wraps the text in double quotes and escapes quotes and backslashes as well
  // as control characters. An empty value therefore still shows as two quotes.
  const std::vector<Case> cases = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(C:\Windows\x)", R"("C:\\Windows\\x")"},
      {"two\nlines\r\n", R"("two\nlines\r\n")"},
      {"tab\there", R"("tab\there")"},
      {std::string("nul\0byte", 8), R"("nul\0byte")"},
      {"\x1b[31mred", R"("\u{1b}[31mred")"},
      {"\x01\x7f", R"("\u{1}\u{7f}")"},
      {"\xc2\x9b"
       "1m",
       R"("\u{9b}1m")"},
      {"caf\xc3\xa9 \xe2\x9c\x93", "\"caf\xc3\xa9 \xe2\x9c\x93\""},
  };
  for (const auto& c : cases) {
    std::string out;
    common::append_debug_quoted(out, c.value);
    EXPECT_EQ(out, c.written);
  }
}

TEST(LogLine, TimeIsUtcTruncatedToMicroseconds) {
  struct Case {
    system_clock::time_point time;
    std::string written;
  };
  // Digits below the microsecond are cut, not rounded: 999999999ns shows as .999999. The epoch row
  // and the row half a second before it check that an instant before the epoch still gives the
  // right calendar day and a positive fraction (.500000).
  const std::vector<Case> cases = {
      {system_clock::time_point{}, "1970-01-01T00:00:00.000000Z"},
      {sys_days{2025y / February / 1} + 1us, "2025-02-01T00:00:00.000001Z"},
      {sys_days{2024y / February / 29} + 12h + 5min + 7s + 999999999ns,
       "2024-02-29T12:05:07.999999Z"},
      {sys_days{1969y / December / 31} + 23h + 59min + 59s + 500ms, "1969-12-31T23:59:59.500000Z"},
  };
  for (const auto& c : cases) {
    std::string out;
    append_rfc3339_utc(out, c.time);
    EXPECT_EQ(out, c.written);
  }
}

TEST(LogLine, NoColorTurnsColourOffOnlyWhenSetToValidText) {
  struct Case {
    std::optional<std::string> no_color;
    Colour colour;
  };
  // Colour goes off only when NO_COLOR is set, not empty and valid UTF-8. Any such content counts,
  // "0" included. An unset or empty variable, or invalid bytes of any of the listed kinds, leave
  // colour on.
  const std::vector<Case> cases = {
      {std::nullopt, Colour::on},
      {"", Colour::on},
      {"1", Colour::off},
      {"0", Colour::off},
      {"\xc3\xa9", Colour::off},
      {"\xff", Colour::on},
      {"a\xc3", Colour::on},             // cut short
      {"\xc0\xaf", Colour::on},          // overlong
      {"\xed\xa0\x80", Colour::on},      // surrogate
      {"\xf4\x90\x80\x80", Colour::on},  // past U+10FFFF
  };
  for (const auto& c : cases) {
    // value_or supplies a readable label when the variable is unset.
    EXPECT_EQ(colour_for_no_color(c.no_color), c.colour) << c.no_color.value_or("<unset>");
  }
}

}  // namespace
}  // namespace nimbrel::common::logging
