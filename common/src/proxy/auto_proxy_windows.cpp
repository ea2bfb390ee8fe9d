// The PAC file of the user's Internet Settings, evaluated by the system
// (WinHTTP) for one address: the same answer the system's own programs get,
// without a script engine of this program's.
#include <windows.h>
// After windows.h, which it needs.
#include <winhttp.h>

#include <string>

#include "nimbrel/common/proxy.hpp"
#include "nimbrel/common/wide_text.hpp"

namespace nimbrel::common {
namespace {

// WinHTTP's texts are in its own module, the system's in the system's.
std::string error_text(DWORD code) {
  wchar_t* buffer = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_FROM_SYSTEM |
          FORMAT_MESSAGE_IGNORE_INSERTS,
      GetModuleHandleW(L"winhttp.dll"), code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring text = length > 0 ? std::wstring(buffer, length) : std::wstring();
  if (buffer != nullptr) LocalFree(buffer);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ' ||
                           text.back() == L'.')) {
    text.pop_back();
  }
  const std::string number = "error " + std::to_string(code);
  return text.empty() ? number : to_utf8(text) + " (" + number + ")";
}

// One session for the process, made at the first evaluation.
HINTERNET auto_proxy_session() {
  static const HINTERNET session = [] {
    HINTERNET opened = WinHttpOpen(L"Nimbrel-Installer", WINHTTP_ACCESS_TYPE_NO_PROXY,
                                   WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
    // A PAC server that stalls would hold every request: each step of the
    // file's download is bounded.
    if (opened != nullptr) WinHttpSetTimeouts(opened, 10000, 10000, 10000, 10000);
    return opened;
  }();
  return session;
}

}  // namespace

std::expected<std::string, std::string> evaluate_auto_proxy(std::string_view url,
                                                            const InternetSettings& settings) {
  HINTERNET session = auto_proxy_session();
  if (session == nullptr) return std::unexpected(error_text(GetLastError()));
  const std::wstring wide_url = to_wide(url);
  const std::wstring config_url = to_wide(settings.auto_config_url);
  WINHTTP_AUTOPROXY_OPTIONS options{};
  if (settings.auto_detect) {
    options.dwFlags |= WINHTTP_AUTOPROXY_AUTO_DETECT;
    options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
  }
  if (!config_url.empty()) {
    options.dwFlags |= WINHTTP_AUTOPROXY_CONFIG_URL;
    options.lpszAutoConfigUrl = config_url.c_str();
  }
  if (options.dwFlags == 0) return std::unexpected("no proxy auto-configuration is set");
  WINHTTP_PROXY_INFO info{};
  if (!WinHttpGetProxyForUrl(session, wide_url.c_str(), &options, &info)) {
    return std::unexpected(error_text(GetLastError()));
  }
  std::string proxies;
  if (info.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY && info.lpszProxy != nullptr) {
    proxies = to_utf8(info.lpszProxy);
  }
  if (info.lpszProxy != nullptr) GlobalFree(info.lpszProxy);
  if (info.lpszProxyBypass != nullptr) GlobalFree(info.lpszProxyBypass);
  return proxies;
}

}  // namespace nimbrel::common
