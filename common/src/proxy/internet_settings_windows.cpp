// The Internet Settings values read straight from the registry: the system's
// own proxy query (WinHttpGetIEProxyConfigForCurrentUser) does not see them
// under Wine, where the tests run.
#include <windows.h>

#include <algorithm>
#include <vector>

#include "nimbrel/common/proxy.hpp"
#include "nimbrel/common/wide_text.hpp"

namespace nimbrel::common {

namespace {

constexpr const wchar_t* kInternetSettingsKey =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
constexpr const wchar_t* kConnectionsKey =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";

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

// "Automatically detect settings" lives only in the binary value that
// Internet Options writes for the default connection: a version, a change
// counter, then the flags (PROXY_TYPE_AUTO_DETECT is 8), each a
// little-endian DWORD.
bool auto_detect_flag() {
  constexpr DWORD kAutoDetect = 0x08;
  constexpr const wchar_t* kName = L"DefaultConnectionSettings";
  for (int attempt = 0; attempt < 4; ++attempt) {
    DWORD size = 0;
    if (RegGetValueW(HKEY_CURRENT_USER, kConnectionsKey, kName, RRF_RT_REG_BINARY, nullptr, nullptr,
                     &size) != ERROR_SUCCESS) {
      return false;
    }
    std::vector<BYTE> value(std::max<DWORD>(size, 1));
    const LSTATUS status = RegGetValueW(HKEY_CURRENT_USER, kConnectionsKey, kName,
                                        RRF_RT_REG_BINARY, nullptr, value.data(), &size);
    if (status == ERROR_MORE_DATA) continue;  // grew between the two calls
    if (status != ERROR_SUCCESS || size < 12) return false;
    const DWORD flags = static_cast<DWORD>(value[8]) | static_cast<DWORD>(value[9]) << 8 |
                        static_cast<DWORD>(value[10]) << 16 | static_cast<DWORD>(value[11]) << 24;
    return (flags & kAutoDetect) != 0;
  }
  return false;
}

}  // namespace

std::optional<InternetSettings> current_internet_settings() {
  return InternetSettings{
      .proxy_enable = dword_value(L"ProxyEnable").value_or(0) != 0,
      .proxy_server = text_value(L"ProxyServer"),
      .proxy_override = text_value(L"ProxyOverride"),
      .auto_config_url = text_value(L"AutoConfigURL"),
      .auto_detect = auto_detect_flag(),
  };
}

}  // namespace nimbrel::common
