// Command-line words as Windows programs read them (CommandLineToArgvW and
// the C runtime), and the quoted debug form used in log lines.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "nimbrel/common/debug_quote.hpp"

namespace nimbrel::windows {

// One argument written as one command-line word: left as it is unless it is
// empty or holds a blank or a tab; then wrapped in quotes with the
// backslashes before a quote and at the end doubled. A quote inside is
// always escaped, so that reading the word back gives the argument exactly.
std::string quote_command_line_word(std::string_view argument);

// Splits a command line into its arguments by the same rules.
std::vector<std::string> split_command_line(std::string_view command_line);

// Text in quotes with backslashes, quotes and control characters escaped:
// "C:\\a b\\x" for C:\a b\x.
using common::debug_quoted;

}  // namespace nimbrel::windows
