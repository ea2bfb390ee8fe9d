/*
 * Converts between one argument and its form on a Windows command line. quote_command_line_word
 * writes a word so that split_command_line, which applies the same backslash and quote rules,
 * reads it back unchanged. The installer uses the first to build a service's command line, and the
 * simulated manager uses the second to turn that line back into the words it executes.
 */
#include "nimbrel/windows/command_line.hpp"

#include <cstdio>

namespace nimbrel::windows {

std::string quote_command_line_word(std::string_view argument) {
  // Only an empty word or one holding a space or tab is quoted. A quote inside an unquoted word is
  // escaped with backslashes instead.
  const bool needs_quotes =
      argument.empty() || argument.find_first_of(" \t") != std::string_view::npos;
  std::string word;
  if (needs_quotes) word.push_back('"');
  std::size_t backslashes = 0;
  for (char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // Every backslash before a quote escapes the next one, and the quote
      // itself needs one more.
      word.append(backslashes * 2 + 1, '\\');
    } else {
      word.append(backslashes, '\\');
    }
    backslashes = 0;
    word.push_back(c);
  }
  if (needs_quotes) {
    // Trailing backslashes would otherwise escape the closing quote.
    word.append(backslashes * 2, '\\');
    word.push_back('"');
  } else {
    word.append(backslashes, '\\');
  }
  return word;
}

std::vector<std::string> split_command_line(std::string_view line) {
  std::vector<std::string> arguments;
  std::size_t i = 0;
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (true) {
    while (i < line.size() && blank(line[i])) ++i;
    if (i >= line.size()) break;
    std::string argument;
    bool quoted = false;
    while (i < line.size() && (quoted || !blank(line[i]))) {
      if (line[i] == '\\') {
        std::size_t backslashes = 0;
        while (i < line.size() && line[i] == '\\') {
          ++backslashes;
          ++i;
        }
        // With n backslashes before a quote, n/2 backslashes are kept. An odd n makes the quote
        // literal; an even n leaves the quote to open or close a quoted part. So \\" yields one
        // backslash and a toggle.
        if (i < line.size() && line[i] == '"') {
          argument.append(backslashes / 2, '\\');
          if (backslashes % 2 == 1) {
            argument.push_back('"');
            ++i;
          }
        } else {
          argument.append(backslashes, '\\');
        }
      } else if (line[i] == '"') {
        // An empty quoted part such as "" still yields an argument, the empty string, because the
        // quote itself starts the argument.
        if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
          // Two quotes inside a quoted part stand for one.
          argument.push_back('"');
          i += 2;
        } else {
          quoted = !quoted;
          ++i;
        }
      } else {
        argument.push_back(line[i]);
        ++i;
      }
    }
    arguments.push_back(std::move(argument));
  }
  return arguments;
}

}  // namespace nimbrel::windows
