// The administrator's guide quotes the program's own lines; a line renamed in
// the code must fail here rather than leave the guide describing a text no
// screen shows any more.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "program_texts.hpp"

namespace nimbrel::test::docs {
namespace {

// The root of the source tree, given to the build as NIMBREL_SOURCE_DIR; the guide and all
// searched sources are read from below it, wherever the build itself runs.
const std::filesystem::path kSourceDir = NIMBREL_SOURCE_DIR;

// Reads the whole file as bytes. A file that is missing or cannot be opened gives an empty string,
// so the guide test stops at its first assertion rather than checking nothing.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Where the program's texts live: its sources, not its tests or tools.
std::vector<std::string> program_literals() {
  // Six folders: src and include of common, installer and windows. Tests and tools stay out, so a
  // text written only in a test cannot make a quote of the guide pass.
  std::vector<std::filesystem::path> folders;
  for (const char* module : {"common", "installer", "windows"}) {
    for (const char* part : {"src", "include"}) folders.push_back(kSourceDir / module / part);
  }
  return string_literals_under(folders);
}

TEST(AdminGuide, EveryLineTheTroubleshootingTablesQuoteIsTheProgramsOwn) {
  const std::string guide = read_file(kSourceDir / "docs" / "admin.md");
  ASSERT_FALSE(guide.empty()) << "docs/admin.md could not be read";
  const std::vector<QuotedText> quoted = quoted_program_texts(guide);
  // Without this assertion, a guide whose tables were no longer recognised would yield no quotes,
  // and the loop below would pass without checking anything.
  ASSERT_FALSE(quoted.empty()) << "no table in docs/admin.md quotes the program";

  const std::vector<std::string> literals = program_literals();
  for (const QuotedText& text : quoted) {
    // A failure names the guide's line, so a stale quote can be found and changed there.
    EXPECT_TRUE(program_says(text.text, literals))
        << "docs/admin.md:" << text.line << " quotes \"" << text.text
        << "\", which no string of the program's sources says";
  }
}

struct LiteralCase {
  std::string name;
  std::string source;
  std::vector<std::string> literals;
};

// Each case gives a piece of source and the literals expected from it, in order. For example, \x41
// and \101 both give A, é stays as its UTF-8 bytes, and "Fatal " "error: " with a comment before
// "now" joins into one literal.
TEST(ProgramTexts, StringLiteralsAreReadAsTheCompilerReadsThem) {
  const std::vector<LiteralCase> cases = {
      {"plain", R"(auto a = "plain"; f("two", "three");)", {"plain", "two", "three"}},
      {"adjacent literals join",
       R"(x = "Fatal " "error: " /* why */ "now";)",
       {"Fatal error: now"}},
      {"escapes", R"("a\n\"q\"\\ \x41\101\t é")", {"a\n\"q\"\\ AA\t \xC3\xA9"}},
      {"comments are skipped", "// don't \"count\" this\n/* nor \"this\" */ s = \"yes\";", {"yes"}},
      {"character literals are skipped", R"(c = '"'; d = '\''; e = "after";)", {"after"}},
      {"digit separators are no character literals",
       R"(n = 128'000; m = 0x1F'FF; s = "x";)",
       {"x"}},
      {"prefixes and raw strings",
       R"__(a = L"open"; b = u8"eight"; c = R"d(raw "quoted" \n)d"; d = LR"(wide raw)";)__",
       {"open", "eight", "raw \"quoted\" \\n", "wide raw"}},
      {"identifiers ending in a prefix letter", R"(auto url = R; auto L2 = "after";)", {"after"}},
  };
  for (const LiteralCase& c : cases) {
    EXPECT_EQ(string_literals(c.source), c.literals) << c.name;
  }
}

TEST(ProgramTexts, OnlyTheFirstColumnOfTablesThatQuoteTheProgramCounts) {
  const std::string markdown =
      "Prose with `not a quote`.\n"
      "\n"
      "| The screen shows | Likely cause |\n"
      "| --- | --- |\n"
      "| `first` and below it `second …` | `not quoted either` |\n"
      "| ``with `backticks` inside`` | x |\n"
      "| plain words only | x |\n"
      "\n"
      "| Code | Meaning |\n"
      "| --- | --- |\n"
      "| `101` | not a program text |\n"
      "\n"
      "| The log shows | x |\n"
      "|---|---|\n"
      "| `in the log` | x |\n";
  const std::vector<QuotedText> quoted = quoted_program_texts(markdown);
  ASSERT_EQ(quoted.size(), 4u);
  EXPECT_EQ(quoted[0].text, "first");
  EXPECT_EQ(quoted[0].line, 5);
  EXPECT_EQ(quoted[1].text, "second …");
  EXPECT_EQ(quoted[2].text, "with `backticks` inside");
  EXPECT_EQ(quoted[2].line, 6);
  EXPECT_EQ(quoted[3].text, "in the log");
  EXPECT_EQ(quoted[3].line, 15);
}

struct QuoteCase {
  std::string quoted;
  bool said;
};

TEST(ProgramTexts, AQuoteIsTheProgramsOnlyWhenItsLiteralsJoinIntoIt) {
  // The way the program builds its lines: a prefix of its own, then an
  // operation's line, then a cause. (Whole literals are not checked for
  // their order: two of them swapped would still pass.)
  const std::vector<std::string> literals = string_literals(R"src(
      constexpr std::string_view kCause = "IO error in winapi call";
      constexpr std::string_view kHint = ", this may be a result of not running as administrator";
      line = "Installer failed " + error;
      error = "Failed to start service: " + std::string(kCause);
      error = "Failed to open service: " + message + " (os error " + code + ")" + std::string(kHint);
      error = "Failed to create " + file_name + " file: " + os_text;
      write("key.pem");
      status = "Unable to fetch sites\n" + text;
  )src");
  // An ellipsis stands for text the program fills in at run time. "Failed to create key.pem file:
  // …" passes because "Failed to create ", "key.pem" and " file: " are all literals, although
  // key.pem comes from a separate call. "cert.pem" fails because no literal says it.
  const std::vector<QuoteCase> cases = {
      {"Unable to fetch sites", true},
      {"Installer failed Failed to start service: IO error in winapi call", true},
      {"Installer failed Failed to start service: …", true},
      {"Failed to open service: … (os error …), this may be a result of not running as "
       "administrator",
       true},
      {"Failed to create key.pem file: …", true},
      {"… in winapi …", true},
      // Misquoted: a word changed, added, dropped, or the order changed.
      {"Unable to fetch the sites", false},
      {"Installer failed Failed to start the service: IO error in winapi call", false},
      {"Installer failed: Failed to start service: …", false},
      {"Failed to start service: IO error in the winapi call", false},
      {"Failed to open service: … (os error …), this may be the result of not running as "
       "administrator",
       false},
      {"Failed to create cert.pem file: …", false},
  };
  // The quote is printed with a failed case so that case can be told from the others.
  for (const QuoteCase& c : cases) {
    EXPECT_EQ(program_says(c.quoted, literals), c.said) << c.quoted;
  }
}

}  // namespace
}  // namespace nimbrel::test::docs
