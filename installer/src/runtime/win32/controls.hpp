// What the files of the Win32 renderer's control kinds share.
#pragma once

#include <windows.h>

#include <string>

#include "nimbrel/installer/ui/theme.hpp"

namespace nimbrel::installer::runtime::win32 {

// Returns the COLORREF that GDI calls take, built from the palette colour's red, green and blue.
inline COLORREF colour(ui::Rgb rgb) {
  return RGB(rgb.r, rgb.g, rgb.b);
}

// The buffer has room for the length plus GetWindowText's closing null, and is then cut to the
// count actually copied.
inline std::wstring window_text(HWND hwnd) {
  std::wstring text(static_cast<std::size_t>(GetWindowTextLengthW(hwnd)) + 1, L'\0');
  text.resize(
      static_cast<std::size_t>(GetWindowTextW(hwnd, text.data(), static_cast<int>(text.size()))));
  return text;
}

// Only changed text is set, so repeated updates with the same text send no WM_SETTEXT.
inline void set_window_text(HWND hwnd, const std::wstring& text) {
  if (window_text(hwnd) != text) SetWindowTextW(hwnd, text.c_str());
}

}  // namespace nimbrel::installer::runtime::win32
