// The desktop shell's own ShellExecute, reached from its desktop folder view.
// The shell runs unelevated as the signed-in user; what it starts inherits
// its token, not the administrator's token of this program.
#include "desktop_shell_windows.hpp"

#include <windows.h>
// After windows.h, which they need.
#include <exdisp.h>
#include <objbase.h>
#include <oleauto.h>
#include <servprov.h>
#include <shldisp.h>
#include <shlguid.h>
#include <shlobj.h>
#include <wrl/client.h>

#include <cstdio>
#include <string_view>
#include <system_error>

namespace nimbrel::installer::platform {
namespace {

using Microsoft::WRL::ComPtr;

std::string hresult_text(std::string_view step, HRESULT result) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(result));
  std::string text = std::system_category().message(static_cast<int>(result));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
    text.pop_back();
  return std::string(step) + ": " + text + " (" + code + ")";
}

std::unexpected<DesktopShellFailure> no_desktop_shell(std::string_view step, HRESULT result) {
  return std::unexpected(
      DesktopShellFailure{.shell_answered = false, .text = hresult_text(step, result)});
}

// A VARIANT that frees what it holds.
class Variant {
 public:
  Variant() { VariantInit(&value_); }
  ~Variant() { VariantClear(&value_); }
  Variant(const Variant&) = delete;
  Variant& operator=(const Variant&) = delete;
  static Variant text(const wchar_t* text) {
    Variant variant;
    variant.value_.vt = VT_BSTR;
    variant.value_.bstrVal = SysAllocString(text);
    return variant;
  }
  static Variant integer(LONG number) {
    Variant variant;
    variant.value_.vt = VT_I4;
    variant.value_.lVal = number;
    return variant;
  }
  Variant(Variant&& other) noexcept : value_(other.value_) { VariantInit(&other.value_); }
  VARIANT* get() { return &value_; }
  const VARIANT& value() const { return value_; }

 private:
  VARIANT value_;
};

// The desktop's Shell.Application object, living in the shell's process.
std::expected<ComPtr<IShellDispatch2>, DesktopShellFailure> desktop_shell_application() {
  ComPtr<IShellWindows> windows;
  HRESULT result =
      CoCreateInstance(CLSID_ShellWindows, nullptr, CLSCTX_LOCAL_SERVER, IID_PPV_ARGS(&windows));
  if (FAILED(result)) return no_desktop_shell("the shell's windows", result);

  Variant desktop = Variant::integer(CSIDL_DESKTOP);
  Variant none;
  long window = 0;
  ComPtr<IDispatch> desktop_window;
  result = windows->FindWindowSW(desktop.get(), none.get(), SWC_DESKTOP, &window, SWFO_NEEDDISPATCH,
                                 &desktop_window);
  // S_FALSE: the shell runs, but shows no desktop (another shell replaces it).
  if (result != S_OK || desktop_window == nullptr) {
    return no_desktop_shell("the desktop window", result == S_OK ? E_NOINTERFACE : result);
  }

  ComPtr<IServiceProvider> services;
  result = desktop_window.As(&services);
  if (FAILED(result)) return no_desktop_shell("the desktop's services", result);
  ComPtr<IShellBrowser> browser;
  result = services->QueryService(SID_STopLevelBrowser, IID_PPV_ARGS(&browser));
  if (FAILED(result)) return no_desktop_shell("the desktop's browser", result);
  ComPtr<IShellView> view;
  result = browser->QueryActiveShellView(&view);
  if (FAILED(result)) return no_desktop_shell("the desktop's folder view", result);
  ComPtr<IDispatch> background;
  result = view->GetItemObject(SVGIO_BACKGROUND, IID_PPV_ARGS(&background));
  if (FAILED(result)) return no_desktop_shell("the folder view's background", result);
  ComPtr<IShellFolderViewDual> folder_view;
  result = background.As(&folder_view);
  if (FAILED(result)) return no_desktop_shell("the folder view's automation", result);
  ComPtr<IDispatch> application;
  result = folder_view->get_Application(&application);
  if (FAILED(result) || application == nullptr) {
    return no_desktop_shell("the shell's application", FAILED(result) ? result : E_NOINTERFACE);
  }
  ComPtr<IShellDispatch2> shell;
  result = application.As(&shell);
  if (FAILED(result)) return no_desktop_shell("the shell's ShellExecute", result);
  return shell;
}

// COM on this thread for the calls, in a single-threaded apartment where
// the thread has none yet (the window's thread has one already, and keeps
// it); the calls into the shell's process work from either kind.
class ComOnThisThread {
 public:
  ComOnThisThread()
      : initialised_(
            SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE))) {
  }
  ~ComOnThisThread() {
    if (initialised_) CoUninitialize();
  }
  ComOnThisThread(const ComOnThisThread&) = delete;
  ComOnThisThread& operator=(const ComOnThisThread&) = delete;

 private:
  bool initialised_;
};

}  // namespace

std::expected<void, DesktopShellFailure> open_through_desktop_shell(const std::wstring& file) {
  ComOnThisThread com;
  auto shell = desktop_shell_application();
  if (!shell) return std::unexpected(std::move(shell.error()));

  BSTR file_name = SysAllocStringLen(file.data(), static_cast<UINT>(file.size()));
  if (file_name == nullptr) {
    return std::unexpected(DesktopShellFailure{true, hresult_text("the address", E_OUTOFMEMORY)});
  }
  Variant no_arguments;
  Variant no_folder;
  Variant verb = Variant::text(L"open");
  Variant show = Variant::integer(SW_SHOWNORMAL);
  const HRESULT result = (*shell)->ShellExecute(file_name, no_arguments.value(), no_folder.value(),
                                                verb.value(), show.value());
  SysFreeString(file_name);
  if (FAILED(result)) {
    return std::unexpected(
        DesktopShellFailure{true, hresult_text("the shell's ShellExecute", result)});
  }
  // S_FALSE: the shell found nothing that could open the address, or the
  // program registered for it did not start (the shell may say so itself).
  if (result != S_OK) {
    return std::unexpected(
        DesktopShellFailure{true, "the desktop shell could not start a program for the address"});
  }
  return {};
}

}  // namespace nimbrel::installer::platform
