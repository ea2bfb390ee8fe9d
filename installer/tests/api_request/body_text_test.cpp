// Body text decoding by the charset of the Content-Type, the same on Linux
// (iconv) and Windows (the system's code pages).
#include "body_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nimbrel::installer::api_request::detail {
namespace {

// One decoding case: the raw body bytes, the Content-Type header value whose charset picks the
// decoder, and the expected UTF-8 text.
struct Case {
  const char* what;
  std::string body;
  std::string content_type;
  std::string text;  // UTF-8
};

// EXPECT rather than ASSERT, so every case is checked and each failure is tagged with its
// description.
void expect_decoded(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    EXPECT_EQ(decode_body_text(c.body, c.content_type), c.text) << c.what;
  }
}

// UTF-8 input: each invalid byte becomes a replacement character, a sequence cut at its end
// becomes one, and a surrogate's three-byte encoding becomes three. A leading byte-order mark is
// dropped and wins over the charset label.
TEST(BodyText, Utf8AndItsReplacements) {
  expect_decoded({
      {"no charset means UTF-8", "caf\xC3\xA9", "application/json", "caf\xC3\xA9"},
      {"invalid bytes become replacement characters", "a\xFF\xC3", "application/json",
       "a\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"a truncated sequence is one replacement", "b\xE2\x82", "application/json", "b\xEF\xBF\xBD"},
      {"a surrogate's encoding is three replacements", "\xED\xA0\x80", "text/plain",
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"unknown label falls back to UTF-8", "caf\xC3\xA9",
       "application/json; charset=no-such-charset", "caf\xC3\xA9"},
      {"a byte-order mark decides over the label", "\xEF\xBB\xBFx\xC3\xA9",
       "application/json; charset=iso-8859-1", "x\xC3\xA9"},
  });
}

// A us-ascii label is read as windows-1252, so bytes above 0x7F still map to characters instead of
// replacements.
TEST(BodyText, SingleByteCharsets) {
  expect_decoded({
      {"latin1 label", "caf\xE9", "application/json; charset=ISO-8859-1", "caf\xC3\xA9"},
      {"quoted windows-1252 label, euro sign", "\x80", "application/json; charset=\"windows-1252\"",
       "\xE2\x82\xAC"},
      {"us-ascii is read as windows-1252", "\x93q\x94", "text/plain; charset=us-ascii",
       "\xE2\x80\x9Cq\xE2\x80\x9D"},
      {"iso-8859-2", "\xB1\xE6", "text/plain; charset=iso-8859-2", "\xC4\x85\xC4\x87"},
      {"iso-8859-15 euro sign", "\xA4", "text/plain; charset=iso-8859-15", "\xE2\x82\xAC"},
      {"koi8-r", "\xF0\xD2\xC9\xD7\xC5\xD4", "text/plain; charset=KOI8-R",
       "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82"},
      {"windows-1251", "\xCF\xF0\xE8\xE2\xE5\xF2", "text/plain; charset=windows-1251",
       "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82"},
  });
}

// A Shift_JIS lead byte with nothing after it yields one replacement, not a dropped byte.
TEST(BodyText, MultiByteCharsets) {
  expect_decoded({
      {"shift_jis", "\x93\xFA\x96\x7B", "text/plain; charset=Shift_JIS",
       "\xE6\x97\xA5\xE6\x9C\xAC"},
      {"shift_jis cut after a lead byte", "a\x82", "text/plain; charset=shift_jis",
       "a\xEF\xBF\xBD"},
      {"gbk", "\xC4\xE3\xBA\xC3", "text/plain; charset=gbk", "\xE4\xBD\xA0\xE5\xA5\xBD"},
      {"big5", "\xA4\xA4", "text/plain; charset=big5", "\xE4\xB8\xAD"},
      {"euc-kr", "\xC7\xD1", "text/plain; charset=euc-kr", "\xED\x95\x9C"},
  });
}

// Where the system's tables and glibc's differ (see body_text.cpp).
#ifdef _WIN32
constexpr const char* kUnassigned1252 = "\xC2\x81";     // U+0081, as browsers read it
constexpr const char* kShiftJis5C = "\\";               // code page 932
constexpr const char* kCutSurrogate = "a\xEF\xBF\xBD";  // one per code unit
#else
constexpr const char* kUnassigned1252 = "\xEF\xBF\xBD";
constexpr const char* kShiftJis5C = "\xC2\xA5";  // JIS X 0201: the yen sign
// The iconv loop skips one byte after an error: one replacement per byte.
constexpr const char* kCutSurrogate = "a\xEF\xBF\xBD\xEF\xBF\xBD";
#endif

// The same three inputs on both platforms; the expected text comes from the constants above, which
// differ by platform.
TEST(BodyText, WhereTheSystemTablesDiffer) {
  expect_decoded({
      {"windows-1252's unassigned 0x81", "\x81", "text/plain; charset=windows-1252",
       kUnassigned1252},
      {"shift_jis 0x5C", "\x5C", "text/plain; charset=shift_jis", kShiftJis5C},
      {"a lone surrogate at the end", std::string("a\0\x3D\xD8", 4), "text/plain; charset=utf-16le",
       kCutSurrogate},
  });
}

// UTF-16: a bare utf-16 label without a mark is read little-endian, a mark picks the byte order
// and is dropped, a surrogate pair gives one four-byte UTF-8 character, and a trailing odd byte
// becomes one replacement.
TEST(BodyText, Utf16) {
  expect_decoded({
      {"utf-16le", std::string("h\0i\0", 4), "text/plain; charset=utf-16le", "hi"},
      {"utf-16be", std::string("\0h\0i", 4), "text/plain; charset=utf-16be", "hi"},
      {"surrogate pair", std::string("\x3D\xD8\x00\xDE", 4), "text/plain; charset=utf-16le",
       "\xF0\x9F\x98\x80"},
      {"utf-16 without a mark is little-endian", std::string("h\0", 2),
       "text/plain; charset=utf-16", "h"},
      {"utf-16 with a big-endian mark", std::string("\xFE\xFF\0h", 4), "text/plain; charset=utf-16",
       "h"},
      {"utf-16 with a little-endian mark", std::string("\xFF\xFEh\0", 4),
       "text/plain; charset=utf-16", "h"},
      {"a last odd byte is one replacement", std::string("h\0i", 3), "text/plain; charset=utf-16le",
       "h\xEF\xBF\xBD"},
  });
}

}  // namespace
}  // namespace nimbrel::installer::api_request::detail
