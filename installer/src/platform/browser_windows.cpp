// The browser opener on Windows: the desktop shell opens the address with
// the program registered for its scheme, as a click on a link would. This
// program runs elevated; the shell runs as the signed-in user, so the
// browser it starts browses without the administrator's rights.
#include <windows.h>
// After windows.h, which they need.
#include <objbase.h>
#include <shellapi.h>

#include <system_error>

#include "desktop_shell_windows.hpp"
#include "nimbrel/common/log.hpp"
#include "nimbrel/common/percent_encode.hpp"
#include "nimbrel/common/wide_text.hpp"
#include "nimbrel/installer/platform/browser.hpp"

namespace nimbrel::installer::platform {
namespace {

// Registered handlers put the address into a command line, most as "%1",
// some unquoted. A quotation mark or a blank in the address would then end
// that argument and hand the rest to the browser as options of its own, so
// the characters an address may not hold as they are (RFC 3986) go
// percent-encoded, which is how the browser would send them anyway.
constexpr std::string_view kEncoded = " \"<>\\^`{|}";

std::string for_command_line(std::string_view address) {
  return common::percent_encode_if(
      address, [](char c) { return kEncoded.find(c) != std::string_view::npos; });
}

// This program's own shell call: the browser then runs with this program's
// token. Only for sessions without a desktop shell to ask instead.
std::expected<void, std::string> open_from_this_program(const std::wstring& file) {
  // Some handlers are shell extensions that need COM on this thread; the
  // window's thread has it already, which this leaves as it is.
  const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  SHELLEXECUTEINFOW request{};
  request.cbSize = sizeof request;
  // No message box of the shell's: the window shows the error itself. The
  // call returns once the handler has been started, not when it ends.
  request.fMask = SEE_MASK_FLAG_NO_UI | SEE_MASK_NOASYNC;
  request.lpVerb = L"open";
  request.lpFile = file.c_str();
  request.nShow = SW_SHOWNORMAL;
  const bool opened = ShellExecuteExW(&request) != FALSE;
  const DWORD error = GetLastError();
  if (SUCCEEDED(com)) CoUninitialize();
  if (!opened) return std::unexpected(std::system_category().message(static_cast<int>(error)));
  return {};
}

}  // namespace

std::expected<void, std::string> open_in_default_browser(const std::string& address) {
  // The address comes from a site's server. The shell would also open a
  // local file or start a program named by it, so only web addresses go.
  if (!is_web_address(address)) {
    return std::unexpected("not a web address (http or https): \"" + address + "\"");
  }
  const std::wstring file = common::to_wide(for_command_line(address));
  auto through_shell = open_through_desktop_shell(file);
  if (through_shell) return {};
  // A shell that answered and refused is not worked around: the same
  // request from here would fail alike, or start the browser elevated.
  if (through_shell.error().shell_answered) return std::unexpected(through_shell.error().text);
  log::debug(log::targets::kInstaller,
             "no desktop shell to open the browser as the signed-in user (" +
                 through_shell.error().text + "): opening it from this program");
  return open_from_this_program(file);
}

}  // namespace nimbrel::installer::platform
