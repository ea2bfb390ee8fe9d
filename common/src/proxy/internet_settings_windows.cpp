// The Internet Settings values read straight from the registry: the system's
// own proxy query (WinHttpGetIEProxyConfigForCurrentUser) does not see them
// under Wine, where the tests run.
#include <windows.h>

#include "nimbrel/common/proxy.hpp"
#include "nimbrel/common/wide_text.hpp"

namespace nimbrel::common {

namespace {

constexpr const wchar_t* kInternetSettingsKey =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

std::optional<DWORD> dword_value(const wchar_t* name) {
  DWORD value = 0;
  DWORD size = sizeof value;
  if (RegGetValueW(HKEY_CURRENT_USER, kInternetSettingsKey, name, RRF_RT_REG_DWORD, nullptr, &value,
                   &size) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  return value;
}

// A REG_SZ value (a REG_EXPAND_SZ one comes expanded), empty when missing.
std::string text_value(const wchar_t* name) {
  for (int attempt = 0; attempt < 4; ++attempt) {
    DWORD size = 0;
    if (RegGetValueW(HKEY_CURRENT_USER, kInternetSettingsKey, name, RRF_RT_REG_SZ, nullptr, nullptr,
                     &size) != ERROR_SUCCESS) {
      return {};
    }
    std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
    size = static_cast<DWORD>(value.size() * sizeof(wchar_t));
    const LSTATUS status = RegGetValueW(HKEY_CURRENT_USER, kInternetSettingsKey, name,
                                        RRF_RT_REG_SZ, nullptr, value.data(), &size);
    if (status == ERROR_MORE_DATA) continue;  // changed between the two calls
    if (status != ERROR_SUCCESS) return {};
    value.resize(wcsnlen(value.data(), size / sizeof(wchar_t)));
    return to_utf8(value);
  }
  return {};
}

}  // namespace

std::optional<InternetSettings> current_internet_settings() {
  return InternetSettings{
      .proxy_enable = dword_value(L"ProxyEnable").value_or(0) != 0,
      .proxy_server = text_value(L"ProxyServer"),
      .proxy_override = text_value(L"ProxyOverride"),
  };
}

}  // namespace nimbrel::common
