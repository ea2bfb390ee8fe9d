// The browser opener on Windows, under Wine's shell: the handler registered
// for the address's scheme receives the address as one argument, whatever
// the address holds; the desktop shell starts it, so it does not run with
// this program's token; without a desktop shell this program starts it and
// says so in the log; nothing but a web address reaches any shell.
#include <gtest/gtest.h>
#include <windows.h>
// After windows.h, which they need.
#include <exdisp.h>
#include <objbase.h>
#include <shlobj.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "nimbrel/installer/platform/browser.hpp"
#include "nimbrel/test/files.hpp"
#include "nimbrel/test/log_capture.hpp"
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

const std::wstring kRecorder = (own_folder() / L"nimbrel_test_browser_recorder.exe").wstring();

// The record the stand-in browser leaves, waited for a bounded time.
class Record {
 public:
  Record() : path_(folder_ / "received") {}

  // The handler's command line: the stand-in browser, this record, then the
  // address quoted or not, as handlers are registered.
  std::wstring handler(bool quoted = true) const {
    return L"\"" + kRecorder + L"\" \"" + path_.wstring() + L"\" " + (quoted ? L"\"%1\"" : L"%1");
  }

  std::string wait() const {
    for (int waited_ms = 0; !fs::exists(path_) && waited_ms < 30000; waited_ms += 20) Sleep(20);
    return test::read_file(path_);
  }
  // The process that started the stand-in browser (after wait()).
  DWORD started_by() const {
    return static_cast<DWORD>(std::stoul(test::read_file(path_.wstring() + L".parent")));
  }
  void clear() const {
    fs::remove(path_);
    fs::remove(path_.wstring() + L".parent");
  }
  bool exists() const { return fs::exists(path_); }

 private:
  test::TempDir folder_;
  fs::path path_;
};

// COM in a single-threaded apartment on the test's thread, as on the
// window's thread.
class ComApartment {
 public:
  ComApartment() { CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE); }
  ~ComApartment() { CoUninitialize(); }
  ComApartment(const ComApartment&) = delete;
  ComApartment& operator=(const ComApartment&) = delete;
};

// Whether this session's desktop shell shows a desktop window, as a program
// that looks for it sees.
bool desktop_shell_runs() {
  ComApartment com;
  IShellWindows* windows = nullptr;
  if (FAILED(CoCreateInstance(CLSID_ShellWindows, nullptr, CLSCTX_LOCAL_SERVER,
                              IID_PPV_ARGS(&windows)))) {
    return false;
  }
  VARIANT desktop{};
  desktop.vt = VT_I4;
  desktop.lVal = CSIDL_DESKTOP;
  VARIANT none{};
  long window = 0;
  IDispatch* found = nullptr;
  const HRESULT result =
      windows->FindWindowSW(&desktop, &none, SWC_DESKTOP, &window, SWFO_NEEDDISPATCH, &found);
  if (found != nullptr) found->Release();
  windows->Release();
  return result == S_OK && found != nullptr;
}

// While it lives, this process has no desktop shell to ask, as in a session
// where none runs: its own class object for the shell's windows, registered
// in front of the shell's, refuses to make one.
class NoDesktopShell : public IClassFactory {
 public:
  NoDesktopShell() {
    registered_ = SUCCEEDED(CoRegisterClassObject(CLSID_ShellWindows, this, CLSCTX_LOCAL_SERVER,
                                                  REGCLS_MULTIPLEUSE, &cookie_));
  }
  virtual ~NoDesktopShell() {
    if (registered_) CoRevokeClassObject(cookie_);
  }
  NoDesktopShell(const NoDesktopShell&) = delete;
  NoDesktopShell& operator=(const NoDesktopShell&) = delete;
  bool registered() const { return registered_; }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID id, void** object) override {
    if (id == IID_IUnknown || id == IID_IClassFactory) {
      *object = static_cast<IClassFactory*>(this);
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  // Lives on the test's stack: counting references has nothing to free.
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown*, REFIID, void** object) override {
    *object = nullptr;
    return REGDB_E_CLASSNOTREG;
  }
  HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }

 private:
  ComApartment com_;
  bool registered_ = false;
  DWORD cookie_ = 0;
};

bool logged_fallback(const test::LogCapture& log) {
  for (const test::CapturedEvent& event : log.events()) {
    if (event.level == log::Level::Debug && event.target == log::targets::kInstaller &&
        event.message.starts_with("no desktop shell to open the browser as the signed-in user")) {
      return true;
    }
  }
  return false;
}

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
  for (const bool quoted : {true, false}) {
    SchemeHandler handler(record.handler(quoted));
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

TEST(OpenBrowserOnWindows, TheDesktopShellStartsTheBrowser) {
  if (!desktop_shell_runs()) GTEST_SKIP() << "no desktop shell runs in this session";
  test::LogCapture log;
  Record record;
  SchemeHandler handler(record.handler());
  ASSERT_TRUE(handler.registered());
  ASSERT_TRUE(open_in_default_browser("https://a.example.com/device").has_value());
  EXPECT_EQ(record.wait(), "1\nhttps://a.example.com/device");
  // Started by the shell's process, with the shell's token: not a child of
  // this (elevated) program.
  EXPECT_NE(record.started_by(), GetCurrentProcessId());
  EXPECT_FALSE(logged_fallback(log));
}

TEST(OpenBrowserOnWindows, WithoutADesktopShellThisProgramStartsTheBrowserAndLogsIt) {
  test::LogCapture log;
  Record record;
  SchemeHandler handler(record.handler(false));
  ASSERT_TRUE(handler.registered());
  NoDesktopShell no_shell;
  ASSERT_TRUE(no_shell.registered());
  const auto opened = open_in_default_browser("https://a.example.com/a b\" --new-window");
  ASSERT_TRUE(opened.has_value()) << opened.error();
  EXPECT_EQ(record.wait(), "1\nhttps://a.example.com/a%20b%22%20--new-window");
  EXPECT_EQ(record.started_by(), GetCurrentProcessId());
  EXPECT_TRUE(logged_fallback(log));
  // No address in the log: it may carry the user's code.
  EXPECT_FALSE(log.contains("a.example.com"));
}

// The address comes from a site's server: the shell would open a local file
// or start a program named by it.
TEST(OpenBrowserOnWindows, OnlyWebAddressesReachTheShell) {
  Record record;
  SchemeHandler handler(record.handler());
  ASSERT_TRUE(handler.registered());
  for (const bool desktop_shell : {true, false}) {
    std::optional<NoDesktopShell> no_shell;
    if (!desktop_shell) no_shell.emplace();
    for (const std::string address :
         {"file:///C:/Windows/System32/calc.exe", "C:\\Windows\\System32\\calc.exe", "calc.exe",
          "javascript:alert(1)", "mailto:a@example.com", "https://", "",
          "https://a.example.com/\n--new-window"}) {
      SCOPED_TRACE(address);
      const auto opened = open_in_default_browser(address);
      ASSERT_FALSE(opened.has_value());
      EXPECT_TRUE(opened.error().starts_with("not a web address")) << opened.error();
    }
  }
  Sleep(200);
  EXPECT_FALSE(record.exists());
}

TEST(OpenBrowserOnWindows, AHandlerThatCannotStartGivesAnError) {
  SchemeHandler handler(L"\"C:\\nimbrel-no-such-browser.exe\" \"%1\"");
  ASSERT_TRUE(handler.registered());
  if (desktop_shell_runs()) {
    // The shell says only that it could not (and may tell the user why).
    const auto opened = open_in_default_browser("https://a.example.com/");
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error(), "the desktop shell could not start a program for the address");
  }
  NoDesktopShell no_shell;
  ASSERT_TRUE(no_shell.registered());
  const auto opened = open_in_default_browser("https://a.example.com/");
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error(), std::system_category().message(ERROR_FILE_NOT_FOUND));
}

}  // namespace
}  // namespace nimbrel::installer::platform
