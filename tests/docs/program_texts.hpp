// What a guide quotes of the program, and whether the program says it.
//
// The administrator's guide quotes the lines the installer shows in tables
// whose first column is headed "The screen shows", "The log shows" or
// "The console shows"; every code span in that column is a text of the
// program, where "…" stands for a part filled in at run time. The program
// builds its lines by joining string literals ("Installer failed " + the
// operation's own line), so a quoted piece counts as the program's when it
// is one literal's text, or runs from the end of one literal through whole
// literals into the start of another.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace nimbrel::test::docs {

// The string literals of a C++ source text, escapes resolved; adjacent
// literals (with only blanks or comments between them) are joined, as the
// compiler joins them. Comments and character literals are skipped.
std::vector<std::string> string_literals(std::string_view source);

// The string literals of every .cpp, .hpp and .h file under the folders.
std::vector<std::string> string_literals_under(const std::vector<std::filesystem::path>& folders);

struct QuotedText {
  std::string text;
  int line = 0;  // 1-based line of the guide
};

// The code spans in the first column of the guide's tables that quote the
// program (see above), in the order they appear.
std::vector<QuotedText> quoted_program_texts(std::string_view markdown);

// Whether every piece of `quoted` between the "…" placeholders is the
// program's, as described above.
bool program_says(std::string_view quoted, const std::vector<std::string>& literals);

}  // namespace nimbrel::test::docs
