/*
 * Checks that the texts a Markdown guide quotes can be found in the program's C++ sources. The
 * Lexer walks a source text token by token and keeps only string literals, resolving escapes and
 * joining adjacent literals. string_literals_under gathers the distinct non-empty literals of
 * every source file under the given folders. quoted_program_texts picks the first-column code
 * spans out of the guide's quoting tables, with their line numbers. program_says then cuts each
 * quote at the placeholders and asks joined_from_literals whether each piece can be built from
 * those literals.
 */
#include "program_texts.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>

namespace nimbrel::test::docs {
namespace {

// program_says splits a quote at each occurrence of this mark and checks every piece on its own.
constexpr std::string_view kPlaceholder = "…";
constexpr std::array<std::string_view, 3> kQuotingHeaders = {"The screen shows", "The log shows",
                                                             "The console shows"};

// Returns the value of a hexadecimal digit in either case; the escape parser rejects values at or
// above its base, so '8' ends an octal escape.
std::optional<unsigned> digit_value(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
  return std::nullopt;
}

bool is_identifier_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
}

// Reads C++ tokens just far enough to find string literals.
class Lexer {
 public:
  explicit Lexer(std::string_view source) : s_(source) {}

  std::vector<std::string> literals() {
    std::vector<std::string> found;
    bool joinable = false;  // the last token was a string literal
    while (pos_ < s_.size()) {
      if (skip_blank_or_comment()) continue;
      std::optional<std::string> literal = string_literal_here();
      if (literal) {
        if (joinable) {
          found.back() += *literal;
        } else {
          found.push_back(std::move(*literal));
        }
        joinable = true;
        continue;
      }
      joinable = false;
      skip_other_token();
    }
    return found;
  }

 private:
  // Advances over one whitespace character or one whole comment. An unterminated block comment
  // runs to the end of the source.
  bool skip_blank_or_comment() {
    const char c = s_[pos_];
    if (std::isspace(static_cast<unsigned char>(c)) != 0) {
      ++pos_;
      return true;
    }
    if (s_.substr(pos_).starts_with("//")) {
      const std::size_t end = s_.find('\n', pos_);
      pos_ = end == std::string_view::npos ? s_.size() : end + 1;
      return true;
    }
    if (s_.substr(pos_).starts_with("/*")) {
      const std::size_t end = s_.find("*/", pos_ + 2);
      pos_ = end == std::string_view::npos ? s_.size() : end + 2;
      return true;
    }
    return false;
  }

  // A string literal starting here, with any encoding prefix and raw form.
  std::optional<std::string> string_literal_here() {
    std::size_t at = pos_;
    for (std::string_view prefix : {"u8", "u", "U", "L"}) {
      // The bounds test keeps the lookahead index valid. A prefix counts only when a quote or R
      // follows it, so an identifier such as `u8x` is left to skip_other_token.
      if (s_.substr(at).starts_with(prefix) && at + prefix.size() < s_.size() &&
          (s_[at + prefix.size()] == '"' || s_[at + prefix.size()] == 'R')) {
        at += prefix.size();
        break;
      }
    }
    if (at < s_.size() && s_[at] == 'R' && at + 1 < s_.size() && s_[at + 1] == '"') {
      return raw_literal(at + 2);
    }
    if (at < s_.size() && s_[at] == '"') return quoted(at + 1, '"');
    return std::nullopt;
  }

  // `open` is the index just after R". For R"ab(text)ab" the closing sequence built below is )ab"
  // and the text is "text". If no closing sequence is found, the text runs to the end of the
  // source.
  std::string raw_literal(std::size_t open) {
    const std::size_t paren = s_.find('(', open);
    if (paren == std::string_view::npos) {
      pos_ = s_.size();
      return {};
    }
    const std::string close = ")" + std::string(s_.substr(open, paren - open)) + "\"";
    const std::size_t end = s_.find(close, paren);
    std::string text(s_.substr(paren + 1, end - paren - 1));
    pos_ = end == std::string_view::npos ? s_.size() : end + close.size();
    return text;
  }

  // The text of a quoted literal whose first character is at `at`.
  std::string quoted(std::size_t at, char quote) {
    std::string text;
    while (at < s_.size() && s_[at] != quote) {
      if (s_[at] == '\\' && at + 1 < s_.size()) {
        at = escape(at + 1, text);
      } else {
        text += s_[at++];
      }
    }
    // Moves past the closing quote, clamped to the source's end when the literal is unterminated.
    pos_ = std::min(at + 1, s_.size());
    return text;
  }

  std::size_t escape(std::size_t at, std::string& out) {
    const char c = s_[at];
    // kSimple and kMeaning are parallel strings: the index of the letter picks the character, so
    // 't' at index 1 gives a tab.
    static constexpr std::string_view kSimple = "ntrabfv";
    static constexpr std::string_view kMeaning = "\n\t\r\a\b\f\v";
    if (const auto simple = kSimple.find(c); simple != std::string_view::npos) {
      out += kMeaning[simple];
      return at + 1;
    }
    // Up to `most` digits of `base` from `from`: their value and where they end.
    auto number = [&](std::size_t from, unsigned base, std::size_t most) {
      std::size_t end = from;
      unsigned long value = 0;
      // `most` caps the digit count: 3 for octal, unlimited for hex. For \101 the value is 1*64 +
      // 0*8 + 1 = 65, giving 'A'. For \x41z the 'z' stops the scan at 0x41.
      while (end < s_.size() && end - from < most) {
        const auto digit = digit_value(s_[end]);
        if (!digit || *digit >= base) break;
        value = value * base + *digit;
        ++end;
      }
      return std::pair{value, end};
    };
    if (c == 'x') {
      auto [value, end] = number(at + 1, 16, std::string_view::npos);
      // If no hex digit follows, the value is 0 and no characters are consumed; larger values are
      // narrowed to a char.
      out += static_cast<char>(value);
      return end;
    }
    if (c == 'u' || c == 'U') {
      // Kept as written: the program's texts are UTF-8 as they stand, and a
      // quote of such an escape then fails visibly instead of matching wrongly.
      out += '\\';
      out += c;
      return at + 1;
    }
    if (c >= '0' && c <= '7') {
      auto [value, end] = number(at, 8, 3);
      out += static_cast<char>(value);
      return end;
    }
    // Any other escaped character is kept without its backslash.
    out += c;  // \" \' \\ \?
    return at + 1;
  }

  void skip_other_token() {
    const char c = s_[pos_];
    if (c == '\'') {
      // A character literal is consumed whole, so the quote in '"' never opens a string; the
      // returned text is discarded.
      quoted(pos_ + 1, '\'');
      return;
    }
    if (std::isdigit(static_cast<unsigned char>(c)) != 0) {
      // A number, digit separators (128'000) and exponents included.
      ++pos_;
      while (pos_ < s_.size()) {
        const char d = s_[pos_];
        // A ' followed by an identifier character is a digit separator, so 128'000 stays one token
        // rather than opening a character literal.
        if (is_identifier_char(d) || d == '.' ||
            (d == '\'' && pos_ + 1 < s_.size() && is_identifier_char(s_[pos_ + 1]))) {
          ++pos_;
        } else if ((d == '+' || d == '-') &&
                   std::string_view("eEpP").find(s_[pos_ - 1]) != std::string_view::npos) {
          ++pos_;
        } else {
          break;
        }
      }
      return;
    }
    if (is_identifier_char(c)) {
      // An encoding prefix glued to a literal was read with the literal.
      while (pos_ < s_.size() && is_identifier_char(s_[pos_])) ++pos_;
      return;
    }
    // Any other character is consumed as a one-character punctuator.
    ++pos_;
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  // Trailing '\r' is also trimmed, so CRLF guide lines compare the same as LF lines.
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  return text;
}

// The cells of a table row, split at pipes that are not escaped.
std::vector<std::string_view> cells(std::string_view row) {
  row = trim(row);
  if (row.starts_with('|')) row.remove_prefix(1);
  // An escaped final pipe belongs to the last cell. In "| `a \| b` | x |" the cells are "`a \| b`"
  // and "x", and the backslash stays in the first one.
  if (row.ends_with('|') && !row.ends_with("\\|")) row.remove_suffix(1);
  std::vector<std::string_view> out;
  std::size_t start = 0;
  // Running up to i == size emits the last cell. This also means the result always holds at least
  // one cell, even for an empty row.
  for (std::size_t i = 0; i <= row.size(); ++i) {
    if (i == row.size() || (row[i] == '|' && (i == 0 || row[i - 1] != '\\'))) {
      out.push_back(trim(row.substr(start, i - start)));
      start = i + 1;
    }
  }
  return out;
}

// Code spans of one cell, as Markdown reads them: a run of backticks opens a
// span that the next run of the same length closes.
std::vector<std::string> code_spans(std::string_view cell) {
  std::vector<std::string> spans;
  std::size_t i = 0;
  while (i < cell.size()) {
    if (cell[i] != '`') {
      ++i;
      continue;
    }
    std::size_t run = 0;
    while (i + run < cell.size() && cell[i + run] == '`') ++run;
    const std::string fence(run, '`');
    std::size_t search = i + run;
    std::size_t close = std::string_view::npos;
    while ((close = cell.find(fence, search)) != std::string_view::npos) {
      std::size_t after = close + run;
      // A match that is followed by more backticks is part of a longer run and cannot close the
      // span. The whole run is skipped and the search resumes after it.
      if (after < cell.size() && cell[after] == '`') {
        while (after < cell.size() && cell[after] == '`') ++after;
        search = after;
        continue;
      }
      break;
    }
    if (close == std::string_view::npos) {
      // An opening run with no closing run is plain text; scanning continues after it.
      i += run;
      continue;
    }
    std::string content(cell.substr(i + run, close - i - run));
    // One space is stripped from each end only when both ends have one and the content is not all
    // spaces. For example, "`` a`b ``" gives a`b.
    if (content.size() >= 2 && content.front() == ' ' && content.back() == ' ' &&
        content.find_first_not_of(' ') != std::string::npos) {
      content = content.substr(1, content.size() - 2);
    }
    spans.push_back(std::move(content));
    i = close + run;
  }
  return spans;
}

// True for rows made only of pipes, dashes, colons and spaces, such as |---|:--|.
bool is_separator_row(std::string_view row) {
  for (char c : row) {
    if (c != '|' && c != '-' && c != ':' && c != ' ') return false;
  }
  return true;
}

// Whether `piece` runs from the end of one literal through whole literals
// into the start of another, or lies inside one literal.
bool joined_from_literals(std::string_view piece, const std::vector<std::string>& literals) {
  // An empty piece comes from a quote that starts or ends with the placeholder, or has two
  // placeholders in a row; it always passes.
  if (piece.empty()) return true;
  for (const std::string& literal : literals) {
    if (literal.find(piece) != std::string::npos) return true;
  }
  // reachable[i]: piece[0, i) is made of a literal's end and whole literals,
  // so the next literal may start at i.
  std::vector<bool> reachable(piece.size() + 1, false);
  for (const std::string& literal : literals) {
    // Marks every prefix of the piece that some literal ends with. For the literals "Installer
    // failed " and "at step" with the piece "failed at st", "failed " marks index 7.
    for (std::size_t length = 1; length <= std::min(literal.size(), piece.size()); ++length) {
      if (std::string_view(literal).ends_with(piece.substr(0, length))) reachable[length] = true;
    }
  }
  for (std::size_t at = 1; at < piece.size(); ++at) {
    if (!reachable[at]) continue;
    const std::string_view rest = piece.substr(at);
    for (const std::string& literal : literals) {
      // An empty literal would mark no new index, so it is skipped.
      if (literal.empty()) continue;
      if (std::string_view(literal).starts_with(rest)) return true;
      if (rest.starts_with(literal)) reachable[at + literal.size()] = true;
    }
  }
  // True when the piece ends exactly where a whole literal ends.
  return reachable[piece.size()];
}

}  // namespace

std::vector<std::string> string_literals(std::string_view source) {
  return Lexer(source).literals();
}

std::vector<std::string> string_literals_under(const std::vector<std::filesystem::path>& folders) {
  std::vector<std::filesystem::path> files;
  for (const auto& folder : folders) {
    // The result is the set's sorted order, whatever order the files are read in.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
      const auto extension = entry.path().extension();
      if (entry.is_regular_file() &&
          (extension == ".cpp" || extension == ".hpp" || extension == ".h")) {
        files.push_back(entry.path());
      }
    }
  }
  std::sort(files.begin(), files.end());
  std::set<std::string> unique;
  for (const auto& file : files) {
    // Binary mode keeps the bytes as written; any '\r' is treated as whitespace by the lexer.
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    for (std::string& literal : string_literals(text.str())) unique.insert(std::move(literal));
  }
  // Removes the empty literal, so the returned list never contains an empty string.
  unique.erase("");
  return {unique.begin(), unique.end()};
}

std::vector<QuotedText> quoted_program_texts(std::string_view markdown) {
  std::vector<QuotedText> quoted;
  bool in_quoting_table = false;
  bool in_table = false;
  int line_number = 0;
  std::size_t start = 0;
  // Using <= reads a final line that has no newline. After a trailing newline, one empty line is
  // read as well, which closes any open table.
  while (start <= markdown.size()) {
    std::size_t end = markdown.find('\n', start);
    if (end == std::string_view::npos) end = markdown.size();
    const std::string_view line = trim(markdown.substr(start, end - start));
    ++line_number;
    start = end + 1;

    // Any line that does not start with a pipe ends the current table.
    if (!line.starts_with('|')) {
      in_table = false;
      in_quoting_table = false;
      continue;
    }
    const std::vector<std::string_view> row = cells(line);
    if (!in_table) {
      in_table = true;
      // The first row of a table is its header, and its first cell decides whether the table
      // quotes the program. front() is valid because cells() never returns an empty vector.
      in_quoting_table = std::ranges::find(kQuotingHeaders, row.front()) != kQuotingHeaders.end();
      continue;  // the header
    }
    // Only body rows of quoting tables are used; their first cell's code spans are recorded with
    // the 1-based line number.
    if (!in_quoting_table || is_separator_row(line)) continue;
    for (std::string& span : code_spans(row.front())) {
      quoted.push_back({std::move(span), line_number});
    }
  }
  return quoted;
}

// For "Installer failed …: disk full" the pieces "Installer failed " and ": disk full" must each
// pass joined_from_literals. Any one failing piece makes the whole quote fail.
bool program_says(std::string_view quoted, const std::vector<std::string>& literals) {
  std::size_t start = 0;
  while (true) {
    const std::size_t placeholder = quoted.find(kPlaceholder, start);
    const std::string_view piece =
        quoted.substr(start, placeholder == std::string_view::npos ? std::string_view::npos
                                                                   : placeholder - start);
    if (!joined_from_literals(piece, literals)) return false;
    if (placeholder == std::string_view::npos) return true;
    // Skips the placeholder's bytes so the next piece starts right after it.
    start = placeholder + kPlaceholder.size();
  }
}

}  // namespace nimbrel::test::docs
