// Inputs and copyable texts: the EDIT control as both kinds use it.
#pragma once

#include <windows.h>

namespace nimbrel::installer::runtime::win32 {

// Makes `edit` keep its line in the middle of its box, take clicks in its
// padding, and draw a copyable text's selection in its style's colours.
void make_field(HWND edit);

// Where the field is in its parent's client area.
RECT placed_rect(HWND edit);
// Paints the whole field again when it is no longer at `was`.
void redraw_moved_field(HWND edit, const RECT& was);

}  // namespace nimbrel::installer::runtime::win32
