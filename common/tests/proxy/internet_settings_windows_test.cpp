// The user's Internet Settings as the registry holds them, written into the
// test prefix's registry and put back as they were afterwards.
#include <gtest/gtest.h>
#include <windows.h>

#include <optional>
#include <string>
#include <vector>

#include "nimbrel/common/environment.hpp"
#include "nimbrel/common/proxy.hpp"

namespace nimbrel::common {
namespace {

constexpr const wchar_t* kKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
constexpr const wchar_t* kValueNames[] = {L"ProxyEnable", L"ProxyServer", L"ProxyOverride"};

struct StoredValue {
  DWORD type = 0;
  std::vector<BYTE> bytes;
};

// Clears the three values for the test and puts back what was there.
class InternetSettingsValues : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, kKey, 0, nullptr, 0,
                              KEY_QUERY_VALUE | KEY_SET_VALUE, nullptr, &key_, nullptr),
              ERROR_SUCCESS);
    for (const wchar_t* name : kValueNames) {
      saved_.push_back(stored(name));
      RegDeleteValueW(key_, name);
    }
  }
  void TearDown() override {
    for (std::size_t i = 0; i < saved_.size(); ++i) {
      RegDeleteValueW(key_, kValueNames[i]);
      if (saved_[i]) {
        RegSetValueExW(key_, kValueNames[i], 0, saved_[i]->type, saved_[i]->bytes.data(),
                       static_cast<DWORD>(saved_[i]->bytes.size()));
      }
    }
    RegCloseKey(key_);
  }

  void set_dword(const wchar_t* name, DWORD value) {
    ASSERT_EQ(RegSetValueExW(key_, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                             sizeof value),
              ERROR_SUCCESS);
  }
  void set_text(const wchar_t* name, const std::wstring& value, DWORD type = REG_SZ) {
    ASSERT_EQ(RegSetValueExW(key_, name, 0, type, reinterpret_cast<const BYTE*>(value.c_str()),
                             static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
  }

 private:
  std::optional<StoredValue> stored(const wchar_t* name) {
    StoredValue value;
    DWORD size = 0;
    if (RegQueryValueExW(key_, name, nullptr, &value.type, nullptr, &size) != ERROR_SUCCESS) {
      return std::nullopt;
    }
    value.bytes.resize(size);
    if (RegQueryValueExW(key_, name, nullptr, &value.type, value.bytes.data(), &size) !=
        ERROR_SUCCESS) {
      return std::nullopt;
    }
    return value;
  }

  HKEY key_ = nullptr;
  std::vector<std::optional<StoredValue>> saved_;
};

TEST_F(InternetSettingsValues, MissingValuesMeanNoProxy) {
  EXPECT_EQ(current_internet_settings(), InternetSettings{});
}

TEST_F(InternetSettingsValues, AreReadAsStored) {
  set_dword(L"ProxyEnable", 1);
  set_text(L"ProxyServer", L"http=p1:80;https=p2:443");
  set_text(L"ProxyOverride", L"*.corp.example;<local>");
  EXPECT_EQ(current_internet_settings(),
            (InternetSettings{true, "http=p1:80;https=p2:443", "*.corp.example;<local>"}));
}

TEST_F(InternetSettingsValues, AnyNonZeroEnableIsOnAndOtherTypesAreOff) {
  set_text(L"ProxyServer", L"proxy:8080");
  set_dword(L"ProxyEnable", 0);
  EXPECT_FALSE(current_internet_settings()->proxy_enable);
  set_dword(L"ProxyEnable", 7);
  EXPECT_TRUE(current_internet_settings()->proxy_enable);
  // Windows writes a DWORD; a text "1" is not read as one.
  set_text(L"ProxyEnable", L"1");
  EXPECT_FALSE(current_internet_settings()->proxy_enable);
}

TEST_F(InternetSettingsValues, LongAndNonAsciiTextsArriveWhole) {
  std::wstring override_list;
  for (int i = 0; i < 200; ++i) override_list += L"host" + std::to_wstring(i) + L".example;";
  set_dword(L"ProxyEnable", 1);
  set_text(L"ProxyServer", L"pr\u00f6xy.example:3128");
  set_text(L"ProxyOverride", override_list);
  const auto settings = current_internet_settings();
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->proxy_server, "pr\xC3\xB6xy.example:3128");
  EXPECT_EQ(settings->proxy_override.size(), override_list.size());
  EXPECT_TRUE(settings->proxy_override.ends_with("host199.example;"));
}

TEST_F(InternetSettingsValues, DecideTheProxyWhenTheEnvironmentNamesNone) {
  set_dword(L"ProxyEnable", 1);
  set_text(L"ProxyServer", L"proxy.example:3128");
  set_text(L"ProxyOverride", L"<local>");
  const auto no_variables = [](std::string_view) -> std::optional<std::string> { return {}; };
  EXPECT_EQ(
      choose_proxy("https://portal.example/", no_variables, current_internet_settings()),
      (ProxyDecision{ProxyDecision::Source::InternetSettings, "http://proxy.example:3128", ""}));
  EXPECT_EQ(choose_proxy("https://intranet/", no_variables, current_internet_settings()),
            (ProxyDecision{ProxyDecision::Source::InternetSettings, "", ""}));
}

TEST(EnvironmentValue, ReadsTheWideEnvironmentWithoutCase) {
  ASSERT_TRUE(SetEnvironmentVariableW(L"NIMBREL_TEST_PROXY", L"http://pr\u00f6xy:1"));
  EXPECT_EQ(environment_value("nimbrel_test_proxy"), "http://pr\xC3\xB6xy:1");
  ASSERT_TRUE(SetEnvironmentVariableW(L"NIMBREL_TEST_PROXY", L""));
  EXPECT_EQ(environment_value("NIMBREL_TEST_PROXY"), "");
  ASSERT_TRUE(SetEnvironmentVariableW(L"NIMBREL_TEST_PROXY", nullptr));
  EXPECT_EQ(environment_value("NIMBREL_TEST_PROXY"), std::nullopt);
}

}  // namespace
}  // namespace nimbrel::common
