// A QR code as the window keeps it: computed once when a device code
// arrives, drawn by the view from its modules.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace nimbrel::installer::ui {

struct QrCodeData {
  int size = 0;               // modules per side
  std::vector<bool> modules;  // row by row, true = dark

  bool module(int x, int y) const { return modules[static_cast<std::size_t>(y * size + x)]; }
  friend bool operator==(const QrCodeData&, const QrCodeData&) = default;
};

// Error correction level M, the smallest version that holds the text, the
// level never raised. Fails when the text does not fit any version.
std::expected<QrCodeData, std::string> encode_qr_code(std::string_view text);

}  // namespace nimbrel::installer::ui
