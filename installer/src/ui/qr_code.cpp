/*
 * Encodes a text as a QR symbol and flattens it into a row-major grid of booleans for drawing.
 * Segments are chosen by the text's content, the symbol uses medium error correction with
 * automatic version and mask, and any encoder exception, such as a text too long for the largest
 * version, becomes the error string.
 */
#include "nimbrel/installer/ui/qr_code.hpp"

#include <qrcodegen.hpp>

namespace nimbrel::installer::ui {

std::expected<QrCodeData, std::string> encode_qr_code(std::string_view text) {
  using qrcodegen::QrCode;
  using qrcodegen::QrSegment;
  try {
    // makeSegments picks the compact numeric/alphanumeric modes but stops at
    // a NUL byte; such texts go in byte mode whole.
    std::vector<QrSegment> segments;
    if (text.find('\0') == std::string_view::npos) {
      segments = QrSegment::makeSegments(std::string(text).c_str());
    } else {
      segments.push_back(QrSegment::makeBytes(std::vector<std::uint8_t>(text.begin(), text.end())));
    }
    // With boostEcl false the level stays MEDIUM even when the chosen version has room for a
    // higher one.
    const QrCode code = QrCode::encodeSegments(segments, QrCode::Ecc::MEDIUM, QrCode::MIN_VERSION,
                                               QrCode::MAX_VERSION, -1, /*boostEcl=*/false);
    QrCodeData data;
    data.size = code.getSize();
    // Row by row, so module (x, y) lands at index y * size + x; a version 1 symbol of size 21
    // gives 441 entries.
    data.modules.reserve(static_cast<std::size_t>(data.size * data.size));
    for (int y = 0; y < data.size; ++y) {
      for (int x = 0; x < data.size; ++x) data.modules.push_back(code.getModule(x, y));
    }
    return data;
  } catch (const std::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
}

}  // namespace nimbrel::installer::ui
