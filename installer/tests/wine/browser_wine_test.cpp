// The browser opener on Windows, under Wine's shell: the handler registered
// for the address's scheme receives the address as one argument, whatever
// the address holds, and nothing but a web address reaches the shell.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "nimbrel/installer/platform/browser.hpp"
#include "nimbrel/test/files.hpp"
#include "nimbrel/test/temp_dir.hpp"

namespace nimbrel::installer::platform {
namespace {

namespace fs = std::filesystem;

fs::path own_folder() {
  wchar_t buffer[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, buffer, MAX_PATH);
  return fs::path(std::wstring(buffer, length)).parent_path();
}

// Makes `command` the handler of http and https addresses in the test's own
// prefix, and puts the prefix's handler back at the end. (Wine reads the
// machine's classes only, not the user's.)
class SchemeHandler {
 public:
  explicit SchemeHandler(const std::wstring& command) {
    registered_ = true;
    for (const wchar_t* scheme : {L"http", L"https"}) {
      const std::wstring key =
          std::wstring(L"Software\\Classes\\") + scheme + L"\\shell\\open\\command";
      wchar_t previous[1024];
      DWORD size = sizeof previous;
      if (RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), nullptr, RRF_RT_REG_SZ, nullptr, previous,
                       &size) == ERROR_SUCCESS) {
        previous_.emplace_back(key, previous);
      } else {
        previous_.emplace_back(key, std::nullopt);
      }
      registered_ = registered_ && set(key, command);
    }
  }
  ~SchemeHandler() {
    for (const auto& [key, value] : previous_) {
      if (value) {
        set(key, *value);
      } else {
        RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, key.c_str(), nullptr);
      }
    }
  }
  SchemeHandler(const SchemeHandler&) = delete;
  SchemeHandler& operator=(const SchemeHandler&) = delete;
  bool registered() const { return registered_; }

 private:
  static bool set(const std::wstring& key, const std::wstring& value) {
    return RegSetKeyValueW(HKEY_LOCAL_MACHINE, key.c_str(), nullptr, REG_SZ, value.c_str(),
                           static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))) ==
           ERROR_SUCCESS;
  }

  bool registered_ = false;
  std::vector<std::pair<std::wstring, std::optional<std::wstring>>> previous_;
};

// The record the stand-in browser leaves, waited for a bounded time.
class Record {
 public:
  Record() : path_(folder_ / "received") {
    SetEnvironmentVariableW(L"NIMBREL_TEST_BROWSER_RECORD", path_.c_str());
  }
  ~Record() { SetEnvironmentVariableW(L"NIMBREL_TEST_BROWSER_RECORD", nullptr); }
  Record(const Record&) = delete;
  Record& operator=(const Record&) = delete;

  std::string wait() const {
    for (int waited_ms = 0; !fs::exists(path_) && waited_ms < 30000; waited_ms += 20) Sleep(20);
    return test::read_file(path_);
  }
  void clear() const { fs::remove(path_); }
  bool exists() const { return fs::exists(path_); }

 private:
  test::TempDir folder_;
  fs::path path_;
};

const std::wstring kRecorder = (own_folder() / L"nimbrel_test_browser_recorder.exe").wstring();

TEST(OpenBrowserOnWindows, TheHandlerGetsTheAddressAsOneArgument) {
  struct Case {
    std::string address;
    std::string received;
  };
  const std::vector<Case> cases = {
      {"https://a.example.com/activate?user_code=WDJB-MJHT",
       "https://a.example.com/activate?user_code=WDJB-MJHT"},
      {"HTTP://127.0.0.1:8080/device", "HTTP://127.0.0.1:8080/device"},
      {"https://a.example.com/caf\u00e9?q=%41", "https://a.example.com/caf\u00e9?q=%41"},
      // What would end the argument, or start another, goes percent-encoded.
      {"https://a.example.com/a b\" --new-window file:///c:/x",
       "https://a.example.com/a%20b%22%20--new-window%20file:///c:/x"},
      {"https://a.example.com/<x>{y}|z^`\\", "https://a.example.com/%3Cx%3E%7By%7D%7Cz%5E%60%5C"},
  };
  Record record;
  // Handlers are registered with the address quoted, or not.
  for (const std::wstring& command :
       {L"\"" + kRecorder + L"\" \"%1\"", L"\"" + kRecorder + L"\" %1"}) {
    SchemeHandler handler(command);
    ASSERT_TRUE(handler.registered());
    for (const Case& c : cases) {
      SCOPED_TRACE(c.address);
      record.clear();
      const auto opened = open_in_default_browser(c.address);
      ASSERT_TRUE(opened.has_value()) << opened.error();
      EXPECT_EQ(record.wait(), "1\n" + c.received);
    }
  }
}

// The address comes from a site's server: the shell would open a local file
// or start a program named by it.
TEST(OpenBrowserOnWindows, OnlyWebAddressesReachTheShell) {
  Record record;
  SchemeHandler handler(L"\"" + kRecorder + L"\" \"%1\"");
  ASSERT_TRUE(handler.registered());
  for (const std::string address :
       {"file:///C:/Windows/System32/calc.exe", "C:\\Windows\\System32\\calc.exe", "calc.exe",
        "javascript:alert(1)", "mailto:a@example.com", "https://", "",
        "https://a.example.com/\n--new-window"}) {
    SCOPED_TRACE(address);
    const auto opened = open_in_default_browser(address);
    ASSERT_FALSE(opened.has_value());
    EXPECT_TRUE(opened.error().starts_with("not a web address")) << opened.error();
  }
  Sleep(200);
  EXPECT_FALSE(record.exists());
}

TEST(OpenBrowserOnWindows, AHandlerThatCannotStartGivesTheSystemText) {
  SchemeHandler handler(L"\"C:\\nimbrel-no-such-browser.exe\" \"%1\"");
  ASSERT_TRUE(handler.registered());
  const auto opened = open_in_default_browser("https://a.example.com/");
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error(), std::system_category().message(ERROR_FILE_NOT_FOUND));
}

}  // namespace
}  // namespace nimbrel::installer::platform
