// QR codes: a window of the renderer's own that paints the code's cells.
#include <algorithm>

#include "win32/render.hpp"

namespace nimbrel::installer::runtime {

void Win32Renderer::create(Win32Node& node, const ui::QrCode& /*qr*/) {
  make_control(node, 0, kQrCodeClass, 0);
  SetWindowTextW(node.toolkit.hwnd, L"QR code");
}

void Win32Renderer::update(Win32Node& node, const ui::QrCode& qr) {
  Win32Widget& widget = node.toolkit;
  // An unchanged code and cell size skip the repaint; the window is invalidated without erasing
  // because the paint covers the whole client itself.
  if (widget.qr_code == qr.code && widget.qr_cell == qr.cell_size) return;
  widget.qr_code = qr.code;
  widget.qr_cell = qr.cell_size;
  widget.name = L"QR code";
  InvalidateRect(widget.hwnd, nullptr, FALSE);
}

void Win32Renderer::place(Win32Node& node, KindOf<ui::QrCode>, const Placed& placed, int scrolled) {
  move_control(node.toolkit.hwnd, placed.rect, scrolled);
}

// Only WM_PAINT is handled; any other message returns nothing, so the window procedure falls back
// to default handling.
std::optional<LRESULT> Win32Renderer::report(Win32Node& node, KindOf<ui::QrCode>, UINT message,
                                             WPARAM /*wparam*/, LPARAM /*lparam*/) {
  if (message != WM_PAINT) return std::nullopt;
  const HWND window = node.toolkit.hwnd;
  PAINTSTRUCT paint;
  const HDC dc = BeginPaint(window, &paint);
  RECT client{};
  GetClientRect(window, &client);
  // White fills the whole client area first, then only the dark cells are drawn over it.
  FillRect(dc, &client, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
  const ui::QrCodeData& code = node.toolkit.qr_code;
  // The cell size is scaled to the window's DPI and kept at least one pixel; for example, cell 4
  // at 144 DPI gives 6 pixels.
  const int cell = std::max(1, scaled(node.toolkit.qr_cell));
  const auto dark = static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH));
  for (int y = 0; y < code.size; ++y) {
    for (int x = 0; x < code.size; ++x) {
      if (!code.module(x, y)) continue;
      // Cell (x, y) spans x*cell to (x+1)*cell from the top-left, so with 6-pixel cells, cell (2,
      // 3) covers 12 to 18 across and 18 to 24 down.
      const RECT module{x * cell, y * cell, (x + 1) * cell, (y + 1) * cell};
      FillRect(dc, &module, dark);
    }
  }
  EndPaint(window, &paint);
  return 0;
}

}  // namespace nimbrel::installer::runtime
