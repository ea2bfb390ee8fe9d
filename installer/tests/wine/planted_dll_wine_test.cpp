// DLLs planted beside the program, as an unelevated process of its user can
// plant them in Downloads: none of them may be loaded. The program (its test
// build, the same code) runs from a folder of its own through the
// self-update's HTTPS request against a loopback release store and its
// window's first frame, once plainly to learn which DLLs it loads, then once
// for each DLL that is not a KnownDLL with a DLL of that name beside it
// (planted_dll.cpp, which leaves a marker file when it is loaded). Under
// Wine every DLL is its own built-in one unless a DLL override says "native
// first" for its name (WINEDLLOVERRIDES=<name>=n,b): that is Windows' search
// order, so each run has it for the planted name.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cwchar>
#include <filesystem>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>

// clang-format off
// The HTTPS server's header first: it includes winsock2.h, which must come
// before windows.h.
#include "nimbrel/test/tls.hpp"
#include <windows.h>
// clang-format on

#include "nimbrel/common/path_text.hpp"
#include "nimbrel/common/wide_text.hpp"
#include "nimbrel/test/run_program.hpp"
#include "nimbrel/test/temp_dir.hpp"

namespace nimbrel::test {
namespace {

namespace fs = std::filesystem;
using common::path_utf8;

std::set<std::string> names_of(const std::string& list) {
  std::set<std::string> names;
  std::istringstream in(list);
  for (std::string name; std::getline(in, name, ',');) names.insert(name + ".dll");
  return names;
}

// DLLs that Wine's own DLLs load through their own imports, which Wine
// resolves through the program's folder first whatever the program asked
// for: it ignores DependentLoadFlags, and the default DLL directories for
// its own delay imports (uxtheme.dll, which Wine's user32 and comctl32
// delay-load after main, and msimg32.dll, which uxtheme.dll imports).
// Windows' own DLLs are KnownDLLs or built to search the system folder;
// kernelbase.dll comes with kernel32.dll from the KnownDLLs.
// docs/windows.md says so.
const std::set<std::string> kLoadedByWineItself = {"kernelbase.dll", "ucrtbase.dll", "win32u.dll",
                                                   "version.dll",    "zlib1.dll",    "uxtheme.dll",
                                                   "msimg32.dll"};

// Ed25519 wants 32 bytes; the store lists no release, so no signature is
// ever checked against them.
constexpr const char* kReleaseKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

class PlantedDll : public ::testing::Test {
 protected:
  PlantedDll()
      : store_([this](httplib::Server& s) {
          s.Get("/", [this](const httplib::Request&, httplib::Response& res) {
            ++listings_;
            res.set_content("<ListBucketResult><IsTruncated>false</IsTruncated></ListBucketResult>",
                            "application/xml");
          });
        }) {}

  // A copy of the test build in `folder`, as a user's download would lie.
  static fs::path copy_of_program(const TempDir& folder) {
    const fs::path program = folder / L"nimbrel-installer.exe";
    fs::copy_file(NIMBREL_INSTALLER_TEST_BUILD, program);
    return program;
  }

  // The test build's settings: its product folder inside `folder`, the
  // loopback store, and a window that closes after its first frame.
  EnvironmentChanges settings(const TempDir& folder) const {
    return {{"NIMBREL_TEST_PRODUCT_DIR", path_utf8(folder / L"product")},
            {"NIMBREL_TEST_RELEASE_STORE_URL", store_.base_url()},
            {"NIMBREL_TEST_EXTRA_ROOT_PEM", path_utf8(TestPki::shared().ca_file())},
            {"NIMBREL_TEST_RELEASE_PUBLIC_KEY", kReleaseKey},
            {"NIMBREL_TEST_FIRST_FRAME", "close"},
            {"NO_COLOR", "1"},
            {"NIMBREL_LOG", std::nullopt}};
  }

  int listings() const { return listings_.load(); }

 private:
  std::atomic<int> listings_{0};
  HttpsServer store_;
};

// Wine's "native first" for one DLL name in the programs named
// nimbrel-installer.exe, while the value lives: what WINEDLLOVERRIDES=<name>=n,b
// says, in the registry, where a program started by this one reads it
// (Wine takes WINEDLLOVERRIDES from the environment of its first process
// only). On Windows the key means nothing: there the program's folder comes
// first anyway.
class NativeFirst {
 public:
  explicit NativeFirst(const std::string& dll) : dll_(common::to_wide(dll)) {
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, kKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key,
                        nullptr) != ERROR_SUCCESS) {
      ADD_FAILURE() << "cannot create the DLL overrides key";
      return;
    }
    static constexpr wchar_t kNativeFirst[] = L"native,builtin";
    EXPECT_EQ(RegSetValueExW(key, dll_.c_str(), 0, REG_SZ,
                             reinterpret_cast<const BYTE*>(kNativeFirst), sizeof kNativeFirst),
              ERROR_SUCCESS);
    RegCloseKey(key);
  }
  ~NativeFirst() { RegDeleteKeyValueW(HKEY_CURRENT_USER, kKey, dll_.c_str()); }
  NativeFirst(const NativeFirst&) = delete;
  NativeFirst& operator=(const NativeFirst&) = delete;

 private:
  static constexpr const wchar_t* kKey =
      L"Software\\Wine\\AppDefaults\\nimbrel-installer.exe\\DllOverrides";
  std::wstring dll_;
};

// The environment block of this process with `changes` made, for
// CreateProcessW.
std::wstring environment_block(const EnvironmentChanges& changes) {
  std::map<std::wstring, std::wstring, decltype([](const std::wstring& a, const std::wstring& b) {
             return _wcsicmp(a.c_str(), b.c_str()) < 0;
           })>
      variables;
  wchar_t* strings = GetEnvironmentStringsW();
  for (const wchar_t* entry = strings; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
    const std::wstring_view text(entry);
    const std::size_t equals = text.find(L'=', 1);
    variables[std::wstring(text.substr(0, equals))] = std::wstring(text.substr(equals + 1));
  }
  FreeEnvironmentStringsW(strings);
  for (const auto& [name, value] : changes) {
    if (value) {
      variables[common::to_wide(name)] = common::to_wide(*value);
    } else {
      variables.erase(common::to_wide(name));
    }
  }
  std::wstring block;
  for (const auto& [name, value] : variables) block += name + L"=" + value + L'\0';
  return block + L'\0';
}

struct TracedRun {
  DWORD exit_code = 0;
  std::set<std::string> dlls;  // file names, lower case
};

// Runs `program` as a debuggee until it ends, collecting the file name of
// every DLL the system maps into it (the debugger's view, so the loads of
// the system's own DLLs and those unloaded again are there too).
TracedRun run_traced(const fs::path& program, const EnvironmentChanges& changes) {
  std::wstring environment = environment_block(changes);
  std::wstring command_line = L"\"" + program.wstring() + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, FALSE,
                      DEBUG_ONLY_THIS_PROCESS | CREATE_UNICODE_ENVIRONMENT, environment.data(),
                      program.parent_path().c_str(), &startup, &process)) {
    ADD_FAILURE() << "CreateProcessW: error " << GetLastError();
    return {};
  }
  TracedRun run;
  for (;;) {
    DEBUG_EVENT event{};
    if (!WaitForDebugEvent(&event, INFINITE)) {
      ADD_FAILURE() << "WaitForDebugEvent: error " << GetLastError();
      break;
    }
    DWORD continuation = DBG_CONTINUE;
    if (event.dwDebugEventCode == LOAD_DLL_DEBUG_EVENT) {
      wchar_t path[MAX_PATH * 2];
      const DWORD length = GetFinalPathNameByHandleW(event.u.LoadDll.hFile, path, std::size(path),
                                                     FILE_NAME_NORMALIZED);
      if (length > 0 && length < std::size(path)) {
        std::string name = common::path_utf8(fs::path(std::wstring(path, length)).filename());
        std::ranges::transform(name, name.begin(), [](unsigned char c) { return std::tolower(c); });
        if (name.ends_with(".dll")) run.dlls.insert(name);
      } else {
        ADD_FAILURE() << "a DLL whose file has no name: error " << GetLastError();
      }
      CloseHandle(event.u.LoadDll.hFile);
    } else if (event.dwDebugEventCode == CREATE_PROCESS_DEBUG_EVENT) {
      CloseHandle(event.u.CreateProcessInfo.hFile);
    } else if (event.dwDebugEventCode == EXCEPTION_DEBUG_EVENT &&
               event.u.Exception.ExceptionRecord.ExceptionCode != EXCEPTION_BREAKPOINT) {
      // The program's own handlers deal with it as they would undebugged.
      continuation = DBG_EXCEPTION_NOT_HANDLED;
    } else if (event.dwDebugEventCode == EXIT_PROCESS_DEBUG_EVENT) {
      run.exit_code = event.u.ExitProcess.dwExitCode;
      ContinueDebugEvent(event.dwProcessId, event.dwThreadId, DBG_CONTINUE);
      break;
    }
    ContinueDebugEvent(event.dwProcessId, event.dwThreadId, continuation);
  }
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return run;
}

TEST_F(PlantedDll, NoDllBesideTheProgramIsLoaded) {
  // What the program loads, found out rather than listed by hand.
  std::set<std::string> loaded;
  {
    const TempDir folder;
    const TracedRun plain = run_traced(copy_of_program(folder), settings(folder));
    ASSERT_EQ(plain.exit_code, 0u);
    loaded = plain.dlls;
  }
  ASSERT_GT(listings(), 0) << "the self-update never asked the store";
  // Delay-loaded by the HTTPS request, and bound to the side-by-side store by
  // the window's manifest: the run went through both.
  ASSERT_TRUE(loaded.contains("bcrypt.dll") && loaded.contains("comctl32.dll"))
      << ::testing::PrintToString(loaded);

  // Every DLL it loads or may load late that the system would not take
  // from the system folder whatever the search order.
  const std::set<std::string> known = names_of(NIMBREL_KNOWN_DLLS);
  std::set<std::string> planted = names_of(NIMBREL_DELAY_LOADED_DLLS);
  planted.merge(names_of(NIMBREL_SIDE_BY_SIDE_DLLS));
  planted.insert(loaded.begin(), loaded.end());
  std::erase_if(planted, [&](const std::string& dll) {
    return known.contains(dll) || kLoadedByWineItself.contains(dll);
  });

  std::cout << "planted beside the program, one at a time:";
  for (const std::string& dll : planted) std::cout << ' ' << dll;
  std::cout << '\n';
  for (const std::string& dll : planted) {
    SCOPED_TRACE(dll);
    const TempDir folder;
    fs::copy_file(NIMBREL_PLANTED_DLL, folder / dll);
    const int listings_before = listings();
    const std::string name = dll.substr(0, dll.size() - 4);
    const NativeFirst native_first(name);
    const ProgramOutcome outcome = run_program(copy_of_program(folder), settings(folder));
    if (fs::exists(folder / (dll + ".loaded"))) {
      ADD_FAILURE() << "the " << dll << " beside the program was loaded (exit code "
                    << outcome.exit_code << ")";
      continue;
    }
    // The run went as far as the plain one: through the store and the window.
    EXPECT_EQ(outcome.exit_code, 0) << outcome.err;
    EXPECT_TRUE(outcome.out.ends_with("first-frame\n")) << outcome.out;
    EXPECT_GT(listings(), listings_before);
  }
}

}  // namespace
}  // namespace nimbrel::test
