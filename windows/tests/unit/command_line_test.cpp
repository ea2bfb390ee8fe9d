/*
 * Table-driven checks of the command-line helpers. Judging by the cases, quote_command_line_word
 * wraps a word in quotes only when it is empty or holds a blank or tab, and doubles backslashes
 * only where they come before a quote or the closing quote. split_command_line must read each such
 * word back as the original argument, and it has cases of its own for the splitting rules.
 * debug_quoted must render text in a quoted, escaped form for logs.
 */
#include "nimbrel/windows/command_line.hpp"

#include <gtest/gtest.h>

namespace nimbrel::windows {
namespace {

// One row: the raw argument and the exact word it must become; for example `C:\with blank\` is
// wrapped because of the blank, and its trailing backslash is doubled so the closing quote is not
// read as escaped.
struct WordCase {
  std::string argument;
  std::string word;
};

// Expected words follow the rules by which CommandLineToArgvW and the C
// runtime read arguments back.
const std::vector<WordCase> kWordCases = {
    {R"(C:\ProgramData\Quorvane\nimbrel.exe)", R"(C:\ProgramData\Quorvane\nimbrel.exe)"},
    {R"(C:\Program Files\Quorvane\nimbrel.exe)", R"("C:\Program Files\Quorvane\nimbrel.exe")"},
    {"a\tb", "\"a\tb\""},
    {"", R"("")"},
    {R"(C:\with blank\)", R"("C:\with blank\\")"},
    {R"(C:\with blank\\)", R"("C:\with blank\\\\")"},
    {R"(no\blank\)", R"(no\blank\)"},
    {R"(say "hi")", R"("say \"hi\"")"},
    {R"(a\"b)", R"(a\\\"b)"},
    {R"(tail\"x y)", R"("tail\\\"x y")"},
};

TEST(QuoteCommandLineWord, QuotesOnlyWhenNeededAndEscapesByTheWindowsRules) {
  for (const auto& row : kWordCases) {
    EXPECT_EQ(quote_command_line_word(row.argument), row.word) << row.argument;
  }
}

// Round trip over the same table: the quoted word must split into a one-element vector with the
// original argument, so even the empty argument must come back as one empty word rather than none.
TEST(QuoteCommandLineWord, ReadsBackAsExactlyOneArgument) {
  for (const auto& row : kWordCases) {
    EXPECT_EQ(split_command_line(quote_command_line_word(row.argument)),
              std::vector<std::string>{row.argument})
        << row.argument;
  }
}

// Blank runs separate words. Backslashes are literal unless a quote follows: two before a quote
// give one backslash and the quote opens or closes, three give one backslash and a literal quote.
// A doubled quote inside quotes gives one quote, and an unterminated quote runs to the end.
TEST(SplitCommandLine, FollowsTheWindowsRules) {
  struct SplitCase {
    std::string line;
    std::vector<std::string> arguments;
  };
  const std::vector<SplitCase> cases = {
      {"", {}},
      {"   ", {}},
      {R"(/usr/bin/svc --flag  two)", {"/usr/bin/svc", "--flag", "two"}},
      {R"("a b" c)", {"a b", "c"}},
      {R"(a\\b)", {R"(a\\b)"}},
      {R"(a\\"b c")", {R"(a\b c)"}},
      {R"(a\\\"b)", {R"(a\"b)"}},
      {R"("" x)", {"", "x"}},
      {R"("in ""quotes""")", {R"(in "quotes")"}},
      {"\"unterminated x", {"unterminated x"}},
  };
  for (const auto& row : cases) {
    EXPECT_EQ(split_command_line(row.line), row.arguments) << row.line;
  }
}

TEST(DebugQuoted, EscapesBackslashesQuotesAndControlCharacters) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", R"("")"},
      {R"(C:\a b\nimbrel.exe)", R"("C:\\a b\\nimbrel.exe")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {"line\nnext\ttab\r", R"("line\nnext\ttab\r")"},
      {std::string("nul\0", 4), R"("nul\0")"},
      {"\x01", R"("\u{1}")"},
      {"caf\xc3\xa9 'x'", "\"caf\xc3\xa9 'x'\""},
  };
  for (const auto& [text, quoted] : cases) EXPECT_EQ(debug_quoted(text), quoted) << text;
}

}  // namespace
}  // namespace nimbrel::windows
