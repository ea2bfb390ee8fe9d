#include <windows.h>

#include <cstdio>

#include "nimbrel/installer/runtime/win32/window.hpp"
#include "test_first_frame.hpp"

namespace nimbrel::installer {
namespace {

HWND watched_window = nullptr;
bool close_after_frame = false;
bool frame_seen = false;
HHOOK hook = nullptr;
HHOOK sent_hook = nullptr;
int close_tries_left = 2000;
constexpr UINT_PTR kCloseTimer = 0x4e49;

// Gives up after about ten seconds, so that work that never gets an answer
// fails a test instead of keeping the window open.
void CALLBACK close_once_busy_work_answered(HWND window, UINT, UINT_PTR timer, DWORD) {
  if (!busy_work_answered() && --close_tries_left > 0) return;
  KillTimer(window, timer);
  PostMessageW(window, WM_CLOSE, 0, 0);
}

// Any window of ours painting counts, as in the Qt window: the top-level
// itself or one of its controls.
void saw_paint(HWND window) {
  if (frame_seen || window == nullptr || GetAncestor(window, GA_ROOT) != watched_window) return;
  frame_seen = true;
  std::fputs("first-frame\n", stdout);
  std::fflush(stdout);
  if (close_after_frame) SetTimer(watched_window, kCloseTimer, 5, close_once_busy_work_answered);
}

// Sees every message the window's thread takes from its queue. WM_PAINT is
// taken from there when a part of the window needs drawing; its handling
// paints, so the frame is on screen by the next message.
LRESULT CALLBACK watch_messages(int code, WPARAM wparam, LPARAM lparam) {
  const auto* message = reinterpret_cast<const MSG*>(lparam);
  if (code == HC_ACTION && message->message == WM_PAINT) saw_paint(message->hwnd);
  return CallNextHookEx(hook, code, wparam, lparam);
}

// The paint that showing the window does at once (UpdateWindow) is sent to
// the window procedures, not queued: seen once it has been handled.
LRESULT CALLBACK watch_sent_messages(int code, WPARAM wparam, LPARAM lparam) {
  const auto* message = reinterpret_cast<const CWPRETSTRUCT*>(lparam);
  if (code == HC_ACTION && message->message == WM_PAINT) saw_paint(message->hwnd);
  return CallNextHookEx(sent_hook, code, wparam, lparam);
}

}  // namespace

void watch_first_frame(runtime::Window& window, bool close) {
  // This file is built with the Win32 window only.
  watched_window = static_cast<runtime::Win32Window&>(window).hwnd();
  close_after_frame = close;
  hook = SetWindowsHookExW(WH_GETMESSAGE, watch_messages, nullptr, GetCurrentThreadId());
  sent_hook =
      SetWindowsHookExW(WH_CALLWNDPROCRET, watch_sent_messages, nullptr, GetCurrentThreadId());
}

}  // namespace nimbrel::installer
