#include <windows.h>

#include <array>

#include "legacy_charset.hpp"

namespace nimbrel::installer::api_request::detail {
namespace {

// Windows has no iconv: the system's code pages decode the same labels. The
// table holds the labels in common use; others fall back to UTF-8, as an
// unknown label does. Results differ from the Linux build only where the
// system's table and glibc's differ: windows-1252's five unassigned bytes
// (0x81, 0x8D, 0x8F, 0x90, 0x9D) become U+0081 and so on here, as browsers
// read them, and U+FFFD there; Shift_JIS 0x5C and 0x7E are "\" and "~"
// here (code page 932), the yen sign and the overline there.
struct CodePageLabel {
  std::string_view label;
  UINT code_page;
};
constexpr std::array kCodePages = {
    CodePageLabel{"windows-1252", 1252}, CodePageLabel{"cp1252", 1252},
    CodePageLabel{"x-cp1252", 1252},     CodePageLabel{"iso-8859-1", 1252},
    CodePageLabel{"iso8859-1", 1252},    CodePageLabel{"iso_8859-1", 1252},
    CodePageLabel{"latin1", 1252},       CodePageLabel{"l1", 1252},
    CodePageLabel{"ascii", 1252},        CodePageLabel{"us-ascii", 1252},
    CodePageLabel{"windows-1250", 1250}, CodePageLabel{"windows-1251", 1251},
    CodePageLabel{"windows-1253", 1253}, CodePageLabel{"windows-1254", 1254},
    CodePageLabel{"windows-1255", 1255}, CodePageLabel{"windows-1256", 1256},
    CodePageLabel{"windows-1257", 1257}, CodePageLabel{"windows-1258", 1258},
    CodePageLabel{"iso-8859-2", 28592},  CodePageLabel{"iso-8859-3", 28593},
    CodePageLabel{"iso-8859-4", 28594},  CodePageLabel{"iso-8859-5", 28595},
    CodePageLabel{"iso-8859-6", 28596},  CodePageLabel{"iso-8859-7", 28597},
    CodePageLabel{"iso-8859-8", 28598},  CodePageLabel{"iso-8859-9", 28599},
    CodePageLabel{"iso-8859-13", 28603}, CodePageLabel{"iso-8859-15", 28605},
    CodePageLabel{"koi8-r", 20866},      CodePageLabel{"koi8-u", 21866},
    CodePageLabel{"ibm866", 866},        CodePageLabel{"cp866", 866},
    CodePageLabel{"shift_jis", 932},     CodePageLabel{"shift-jis", 932},
    CodePageLabel{"sjis", 932},          CodePageLabel{"windows-31j", 932},
    CodePageLabel{"cp932", 932},         CodePageLabel{"euc-jp", 20932},
    CodePageLabel{"gbk", 936},           CodePageLabel{"gb2312", 936},
    CodePageLabel{"cp936", 936},         CodePageLabel{"gb18030", 54936},
    CodePageLabel{"big5", 950},          CodePageLabel{"euc-kr", 949},
    CodePageLabel{"cp949", 949},
};

void append_utf8(std::string& out, const wchar_t* wide, int length) {
  const int size = WideCharToMultiByte(CP_UTF8, 0, wide, length, nullptr, 0, nullptr, nullptr);
  const std::size_t start = out.size();
  out.resize(start + static_cast<std::size_t>(size));
  WideCharToMultiByte(CP_UTF8, 0, wide, length, out.data() + start, size, nullptr, nullptr);
}

// UTF-16 (neither 1200 nor 1201 is open to MultiByteToWideChar): a lone
// surrogate or a last odd byte becomes U+FFFD.
std::string decode_utf16(std::string_view bytes, bool big_endian) {
  std::string out;
  const auto unit = [&](std::size_t at) {
    const auto first = static_cast<unsigned char>(bytes[at]);
    const auto second = static_cast<unsigned char>(bytes[at + 1]);
    return static_cast<wchar_t>(big_endian ? (first << 8) | second : (second << 8) | first);
  };
  std::size_t i = 0;
  for (; i + 1 < bytes.size(); i += 2) {
    const wchar_t code = unit(i);
    if (code >= 0xD800 && code <= 0xDBFF && i + 3 < bytes.size() && unit(i + 2) >= 0xDC00 &&
        unit(i + 2) <= 0xDFFF) {
      const wchar_t pair[2] = {code, unit(i + 2)};
      append_utf8(out, pair, 2);
      i += 2;
    } else if (code >= 0xD800 && code <= 0xDFFF) {
      out += kReplacement;
    } else {
      append_utf8(out, &code, 1);
    }
  }
  if (i < bytes.size()) out += kReplacement;
  return out;
}

// Character by character, so that an invalid or cut sequence costs one
// U+FFFD and the next byte is read as a new start, as in the Linux build: the
// shortest run of up to four bytes that the code page takes as valid is one
// character.
std::string decode_code_page(std::string_view bytes, UINT code_page) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    wchar_t wide[4];
    int produced = 0;
    std::size_t length = 1;
    for (; length <= 4 && i + length <= bytes.size(); ++length) {
      produced = MultiByteToWideChar(code_page, MB_ERR_INVALID_CHARS, bytes.data() + i,
                                     static_cast<int>(length), wide, 4);
      if (produced > 0) break;
    }
    if (produced > 0) {
      append_utf8(out, wide, produced);
      i += length;
    } else {
      out += kReplacement;
      ++i;
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> decode_legacy(std::string_view bytes, const std::string& label) {
  if (label == "utf-16le") return decode_utf16(bytes, false);
  if (label == "utf-16be") return decode_utf16(bytes, true);
  if (label == "utf-16") {
    // A byte-order mark decides and is dropped, as glibc's decoder does;
    // little-endian without one.
    if (bytes.starts_with("\xFE\xFF")) return decode_utf16(bytes.substr(2), true);
    if (bytes.starts_with("\xFF\xFE")) return decode_utf16(bytes.substr(2), false);
    return decode_utf16(bytes, false);
  }
  for (const CodePageLabel& entry : kCodePages) {
    if (entry.label == label && IsValidCodePage(entry.code_page)) {
      return decode_code_page(bytes, entry.code_page);
    }
  }
  return std::nullopt;
}

}  // namespace nimbrel::installer::api_request::detail
