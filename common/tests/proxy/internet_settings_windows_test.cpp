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
constexpr const wchar_t* kConnectionsKey =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";

struct ValueName {
  const wchar_t* key;
  const wchar_t* name;
};
// SetUp saves and deletes these values in this order, and TearDown restores them by the same index
// into saved_, so the two sequences stay aligned.
constexpr ValueName kValueNames[] = {{kKey, L"ProxyEnable"},
                                     {kKey, L"ProxyServer"},
                                     {kKey, L"ProxyOverride"},
                                     {kKey, L"AutoConfigURL"},
                                     {kConnectionsKey, L"DefaultConnectionSettings"}};

// A value as the registry held it, type and raw bytes, so it can be written back unchanged.
struct StoredValue {
  DWORD type = 0;
  std::vector<BYTE> bytes;
};

// Clears the values for the test and puts back what was there.
class InternetSettingsValues : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const wchar_t* path : {kKey, kConnectionsKey}) {
      HKEY key = nullptr;
      // RegCreateKeyExW opens the key, or creates it if absent, so the tests also run on a profile
      // that never had these settings.
      ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, path, 0, nullptr, 0,
                                KEY_QUERY_VALUE | KEY_SET_VALUE, nullptr, &key, nullptr),
                ERROR_SUCCESS);
      (path == kKey ? key_ : connections_key_) = key;
    }
    for (const ValueName& value : kValueNames) {
      saved_.push_back(stored(key_of(value), value.name));
      // Every test starts with none of the values present. Deleting a value that is already
      // missing simply fails, and that result is ignored.
      RegDeleteValueW(key_of(value), value.name);
    }
  }
  void TearDown() override {
    for (std::size_t i = 0; i < saved_.size(); ++i) {
      HKEY key = key_of(kValueNames[i]);
      // The test's own value is deleted first, so a value created where none existed leaves
      // nothing behind. Only values that SetUp found are written back.
      RegDeleteValueW(key, kValueNames[i].name);
      if (saved_[i]) {
        RegSetValueExW(key, kValueNames[i].name, 0, saved_[i]->type, saved_[i]->bytes.data(),
                       static_cast<DWORD>(saved_[i]->bytes.size()));
      }
    }
    RegCloseKey(key_);
    RegCloseKey(connections_key_);
  }

  void set_dword(const wchar_t* name, DWORD value) {
    ASSERT_EQ(RegSetValueExW(key_, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                             sizeof value),
              ERROR_SUCCESS);
  }
  void set_text(const wchar_t* name, const std::wstring& value, DWORD type = REG_SZ) {
    // The size includes the terminating null of the wide string.
    ASSERT_EQ(RegSetValueExW(key_, name, 0, type, reinterpret_cast<const BYTE*>(value.c_str()),
                             static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
  }
  void set_connection_settings(const std::vector<BYTE>& bytes, DWORD type = REG_BINARY) {
    ASSERT_EQ(RegSetValueExW(connections_key_, L"DefaultConnectionSettings", 0, type, bytes.data(),
                             static_cast<DWORD>(bytes.size())),
              ERROR_SUCCESS);
  }

 private:
  HKEY key_of(const ValueName& value) const { return value.key == kKey ? key_ : connections_key_; }
  static std::optional<StoredValue> stored(HKEY key, const wchar_t* name) {
    StoredValue value;
    DWORD size = 0;
    // The first query passes no buffer and only learns the type and size. If the value is missing,
    // the result is nullopt, which TearDown reads as nothing to restore.
    if (RegQueryValueExW(key, name, nullptr, &value.type, nullptr, &size) != ERROR_SUCCESS) {
      return std::nullopt;
    }
    value.bytes.resize(size);
    if (RegQueryValueExW(key, name, nullptr, &value.type, value.bytes.data(), &size) !=
        ERROR_SUCCESS) {
      return std::nullopt;
    }
    return value;
  }

  HKEY key_ = nullptr;
  HKEY connections_key_ = nullptr;
  std::vector<std::optional<StoredValue>> saved_;
};

TEST_F(InternetSettingsValues, MissingValuesMeanNoProxy) {
  // With every value deleted, the reader returns default settings rather than an error.
  EXPECT_EQ(current_internet_settings(), InternetSettings{});
}

TEST_F(InternetSettingsValues, AreReadAsStored) {
  set_dword(L"ProxyEnable", 1);
  set_text(L"ProxyServer", L"http=p1:80;https=p2:443");
  set_text(L"ProxyOverride", L"*.corp.example;<local>");
  // The server and override texts come back unchanged, and a ProxyEnable of 1 reads as enabled.
  EXPECT_EQ(current_internet_settings(),
            (InternetSettings{true, "http=p1:80;https=p2:443", "*.corp.example;<local>"}));
}

TEST_F(InternetSettingsValues, AnyNonZeroEnableIsOnAndOtherTypesAreOff) {
  set_text(L"ProxyServer", L"proxy:8080");
  set_dword(L"ProxyEnable", 0);
  EXPECT_FALSE(current_internet_settings()->proxy_enable);
  // Any nonzero DWORD counts as enabled, 7 as much as 1.
  set_dword(L"ProxyEnable", 7);
  EXPECT_TRUE(current_internet_settings()->proxy_enable);
  // Windows writes a DWORD; a text "1" is not read as one.
  set_text(L"ProxyEnable", L"1");
  EXPECT_FALSE(current_internet_settings()->proxy_enable);
}

TEST_F(InternetSettingsValues, LongAndNonAsciiTextsArriveWhole) {
  std::wstring override_list;
  // Each entry is 14 to 16 characters long, so the list reaches 3090 characters and must come
  // through in full.
  for (int i = 0; i < 200; ++i) override_list += L"host" + std::to_wstring(i) + L".example;";
  set_dword(L"ProxyEnable", 1);
  set_text(L"ProxyServer", L"pr\u00f6xy.example:3128");
  set_text(L"ProxyOverride", override_list);
  const auto settings = current_internet_settings();
  ASSERT_TRUE(settings);
  // The wide text from the registry comes out converted to UTF-8.
  EXPECT_EQ(settings->proxy_server, "pr\xC3\xB6xy.example:3128");
  // The list is ASCII, so its UTF-8 length equals its wide length.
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

TEST_F(InternetSettingsValues, ThePacFileAndAutomaticDetectionAreRead) {
  set_text(L"AutoConfigURL", L"http://wpad.corp.example/pr\u00f6xy.pac");
  auto settings = current_internet_settings();
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->auto_config_url, "http://wpad.corp.example/pr\xC3\xB6xy.pac");
  EXPECT_FALSE(settings->auto_detect);
  // An AutoConfigURL alone asks for auto-configuration, but it leaves detection and ProxyEnable
  // off.
  EXPECT_TRUE(settings->asks_for_auto_configuration());
  EXPECT_FALSE(settings->proxy_enable);

  // What Internet Options writes for the default connection: version,
  // counter, flags (8: detect automatically), then the proxy's strings.
  struct Case {
    const char* what;
    std::vector<BYTE> bytes;
    bool auto_detect;
  };
  // The flags start after two four-byte fields, so the first flag byte sits at offset 8. The
  // expected results follow its 8 bit: 0x0D and 0x09 have it, 0x07 and 0x01 do not. An 8 in the
  // second flag byte does not count. Fewer than four flag bytes, or no bytes at all, mean no
  // detection.
  const std::vector<Case> cases = {
      {"detect and PAC file", {0x46, 0, 0, 0, 7, 0, 0, 0, 0x0D, 0, 0, 0, 0, 0, 0, 0}, true},
      {"detect alone", {0x46, 0, 0, 0, 7, 0, 0, 0, 0x09, 0, 0, 0}, true},
      {"manual proxy and PAC file, no detection",
       {0x46, 0, 0, 0, 7, 0, 0, 0, 0x07, 0, 0, 0},
       false},
      {"direct", {0x46, 0, 0, 0, 7, 0, 0, 0, 0x01, 0, 0, 0, 0, 0, 0, 0}, false},
      {"a flag in a higher byte is no detection",
       {0x46, 0, 0, 0, 8, 0, 0, 0, 0x01, 0x08, 0, 0},
       false},
      {"cut short before the flags", {0x46, 0, 0, 0, 7, 0, 0, 0, 0x09}, false},
      {"empty", {}, false},
  };
  for (const Case& c : cases) {
    set_connection_settings(c.bytes);
    settings = current_internet_settings();
    ASSERT_TRUE(settings) << c.what;
    EXPECT_EQ(settings->auto_detect, c.auto_detect) << c.what;
  }
  // Another type than binary is not Internet Options' value.
  set_connection_settings({0x46, 0, 0, 0, 7, 0, 0, 0, 0x09, 0, 0, 0}, REG_NONE);
  // The same bytes that give detection as REG_BINARY give none under REG_NONE.
  EXPECT_FALSE(current_internet_settings()->auto_detect);
}

TEST(EnvironmentValue, ReadsTheWideEnvironmentWithoutCase) {
  // The variable is set with an upper-case name and read in lower case, so the lookup must ignore
  // case. The wide value must come back as UTF-8.
  ASSERT_TRUE(SetEnvironmentVariableW(L"NIMBREL_TEST_PROXY", L"http://pr\u00f6xy:1"));
  EXPECT_EQ(environment_value("nimbrel_test_proxy"), "http://pr\xC3\xB6xy:1");
  ASSERT_TRUE(SetEnvironmentVariableW(L"NIMBREL_TEST_PROXY", L""));
  // A variable set to an empty text reads as an empty string, which differs from nullopt. Passing
  // nullptr removes the variable, and it then reads as nullopt.
  EXPECT_EQ(environment_value("NIMBREL_TEST_PROXY"), "");
  ASSERT_TRUE(SetEnvironmentVariableW(L"NIMBREL_TEST_PROXY", nullptr));
  EXPECT_EQ(environment_value("NIMBREL_TEST_PROXY"), std::nullopt);
}

}  // namespace
}  // namespace nimbrel::common
