/*
 * Registers a window class, creates a top-level window whose client area is 1024 by 768 with a
 * label, an edit box and a button, shows it and pumps messages until the quit message. The window
 * procedure prints "first-frame" on the first WM_PAINT, then posts WM_CLOSE, whose default
 * handling destroys the window and so reaches WM_DESTROY and the quit.
 */
#include "peer_window.hpp"

#include <windows.h>

#include <cstdio>

namespace {

// Set on the first paint, so later WM_PAINT messages neither print nor post another close.
bool painted = false;

LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_PAINT: {
      PAINTSTRUCT paint;
      // Begin and end validate the region; without them Windows keeps sending WM_PAINT.
      BeginPaint(window, &paint);
      EndPaint(window, &paint);
      if (!painted) {
        painted = true;
        std::fputs("first-frame\n", stdout);
        std::fflush(stdout);
        // Posted rather than sent, so the close runs after this paint has returned.
        PostMessageW(window, WM_CLOSE, 0, 0);
      }
      return 0;
    }
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProcW(window, message, wparam, lparam);
  }
}

}  // namespace

namespace startup_peer {

int run_window() {
  const HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof window_class;
  window_class.lpfnWndProc = window_proc;
  window_class.hInstance = instance;
  window_class.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));
  window_class.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
  window_class.lpszClassName = L"StartupPeer";
  RegisterClassExW(&window_class);
  RECT frame{0, 0, 1024, 768};
  // Grows the rectangle by the frame and caption, so the client area, not the outer window, is
  // 1024 by 768.
  AdjustWindowRect(&frame, WS_OVERLAPPEDWINDOW, FALSE);
  const HWND window = CreateWindowExW(
      0, L"StartupPeer", L"Peer", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT,
      frame.right - frame.left, frame.bottom - frame.top, nullptr, nullptr, instance, nullptr);
  if (window == nullptr) return 1;
  CreateWindowExW(0, L"STATIC", L"Name", WS_CHILD | WS_VISIBLE, 20, 20, 400, 24, window, nullptr,
                  instance, nullptr);
  CreateWindowExW(WS_EX_CLIENTEDGE, L"EDIT", L"", WS_CHILD | WS_VISIBLE | WS_TABSTOP, 20, 50, 400,
                  28, window, nullptr, instance, nullptr);
  CreateWindowExW(0, L"BUTTON", L"Next", WS_CHILD | WS_VISIBLE | WS_TABSTOP, 20, 90, 100, 30,
                  window, nullptr, instance, nullptr);
  ShowWindow(window, SW_SHOWNORMAL);
  UpdateWindow(window);
  MSG message;
  // GetMessageW gives 0 after PostQuitMessage and -1 on error, and either ends the loop.
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  return 0;
}

}  // namespace startup_peer
