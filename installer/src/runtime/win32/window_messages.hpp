// The window's private messages, numbered in one place so that no two of
// them share a number.
#pragma once

#include <windows.h>

namespace nimbrel::installer::runtime::window_message {

enum : UINT {
  // Enter in a text input, from its subclass to the renderer.
  kSubmitInput = WM_APP,
  // Messages of background tasks are waiting in the loop's mailbox.
  kMailArrived,
  // Dropped controls can be destroyed: no notification of theirs is running.
  kDestroyDropped,
  // New and changed status lines are on screen: announce them.
  kAnnounce,
};

}  // namespace nimbrel::installer::runtime::window_message
