// QR codes: level M at the smallest version that holds the text.
#include "nimbrel/installer/ui/qr_code.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nimbrel/installer/ui/testing/known_qr_code.hpp"

namespace nimbrel::installer::ui {
namespace {

TEST(QrCode, SmallestVersionAtLevelM) {
  struct Case {
    std::string text;
    int size;  // 17 + 4 × version
  };
  const std::vector<Case> cases = {
      // Version 1-M holds 20 alphanumeric characters, version 2-M 38.
      {std::string(20, 'A'), 21},
      {std::string(21, 'A'), 25},
      // Version 1-M holds 14 bytes in byte mode, version 2-M 26.
      {"https://a.b/c", 21},
      {"https://a.example.com/device?user_code=WDJB-MJHT", 33},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto code = encode_qr_code(c.text);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(code->size, c.size);
    EXPECT_EQ(code->modules.size(), static_cast<std::size_t>(c.size * c.size));
    // The top-left finder pattern: a dark 7×7 ring around a light ring.
    EXPECT_TRUE(code->module(0, 0));
    EXPECT_TRUE(code->module(6, 6));
    EXPECT_FALSE(code->module(1, 1));
    EXPECT_TRUE(code->module(3, 3));
  }
}

// Drawn as the fixed rows are written, so a failure shows both pictures.
std::vector<std::string> rows_of(const QrCodeData& code) {
  std::vector<std::string> rows;
  for (int y = 0; y < code.size; ++y) {
    std::string row;
    for (int x = 0; x < code.size; ++x) row += code.module(x, y) ? '#' : '.';
    rows.push_back(row);
  }
  return rows;
}

TEST(QrCode, EncodesTheKnownAnswerModuleForModule) {
  const auto code = encode_qr_code(testing::kKnownQrText);
  ASSERT_TRUE(code.has_value()) << code.error();
  const std::vector<std::string> expected(testing::kKnownQrRows.begin(),
                                          testing::kKnownQrRows.end());
  EXPECT_EQ(rows_of(*code), expected);
}

TEST(QrCode, TextTooLongForAnyVersionFails) {
  // Version 40-M holds 2331 bytes.
  EXPECT_TRUE(encode_qr_code(std::string(2331, '\x7f')).has_value());
  EXPECT_FALSE(encode_qr_code(std::string(2332, '\x7f')).has_value());
}

}  // namespace
}  // namespace nimbrel::installer::ui
