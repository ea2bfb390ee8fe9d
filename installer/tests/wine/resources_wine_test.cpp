// The program's Windows resources, read back from the built program by the
// system's own readers: the manifest as an activation context, the version
// information, the icon; and what the system made of the manifest when it
// started a stand-in that links the same resource object (starting the
// program itself would run the whole installer).
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <string>
#include <vector>

#include "nimbrel/test/run_program.hpp"

namespace nimbrel::installer {
namespace {

namespace fs = std::filesystem;

// The program as built (NIMBREL_PROGRAM_FILE, given by the build).
const fs::path& program() {
  static const fs::path kProgram = NIMBREL_PROGRAM_FILE;
  return kProgram;
}

const fs::path& standin() {
  static const fs::path kStandin = [] {
    wchar_t buffer[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, buffer, MAX_PATH);
    return fs::path(std::wstring(buffer, length)).parent_path() / L"nimbrel-installer-standin.exe";
  }();
  return kStandin;
}

// The activation context the system builds from the executable's manifest.
class ManifestContext {
 public:
  ManifestContext() {
    ACTCTXW request{};
    request.cbSize = sizeof request;
    request.dwFlags = ACTCTX_FLAG_RESOURCE_NAME_VALID;
    request.lpSource = program().c_str();
    request.lpResourceName = MAKEINTRESOURCEW(1);
    context_ = CreateActCtxW(&request);
  }
  ~ManifestContext() {
    if (valid()) ReleaseActCtx(context_);
  }
  ManifestContext(const ManifestContext&) = delete;
  ManifestContext& operator=(const ManifestContext&) = delete;
  bool valid() const { return context_ != INVALID_HANDLE_VALUE; }

  std::wstring setting(const wchar_t* name_space, const wchar_t* name) const {
    wchar_t value[256] = {};
    SIZE_T written = 0;
    if (!QueryActCtxSettingsW(0, context_, name_space, name, value, 256, &written))
      return L"<none>";
    return value;
  }

  ACTIVATION_CONTEXT_RUN_LEVEL_INFORMATION run_level() const {
    ACTIVATION_CONTEXT_RUN_LEVEL_INFORMATION info{};
    QueryActCtxW(0, context_, nullptr, RunlevelInformationInActivationContext, &info, sizeof info,
                 nullptr);
    return info;
  }

  // Whether loading `dll` under this context takes it from one of the
  // manifest's side-by-side assemblies instead of the system folder.
  bool redirects(const wchar_t* dll) const {
    ULONG_PTR cookie = 0;
    if (!ActivateActCtx(context_, &cookie)) return false;
    ACTCTX_SECTION_KEYED_DATA found{};
    found.cbSize = sizeof found;
    const BOOL redirected = FindActCtxSectionStringW(
        0, nullptr, ACTIVATION_CONTEXT_SECTION_DLL_REDIRECTION, dll, &found);
    DeactivateActCtx(0, cookie);
    return redirected != FALSE;
  }

  std::vector<GUID> supported_systems() const {
    // The layout of current systems (and Wine's), which MinGW's headers
    // predate: each element also holds the highest version tested.
    struct Element {
      GUID id;
      DWORD type;
      ULONGLONG max_version_tested;
    };
    struct Information {
      DWORD count;
      Element elements[8];
    } info{};
    if (!QueryActCtxW(0, context_, nullptr, CompatibilityInformationInActivationContext, &info,
                      sizeof info, nullptr)) {
      return {};
    }
    std::vector<GUID> systems;
    for (DWORD i = 0; i < info.count && i < 8; ++i) {
      if (info.elements[i].type == ACTCTX_COMPATIBILITY_ELEMENT_TYPE_OS) {
        systems.push_back(info.elements[i].id);
      }
    }
    return systems;
  }

 private:
  HANDLE context_ = INVALID_HANDLE_VALUE;
};

TEST(ProgramResources, TheManifestAsksForElevationDpiAwarenessAndUtf8) {
  ManifestContext manifest;
  ASSERT_TRUE(manifest.valid()) << GetLastError();

  const auto run_level = manifest.run_level();
  EXPECT_EQ(run_level.RunLevel, ACTCTX_RUN_LEVEL_REQUIRE_ADMIN);
  EXPECT_EQ(run_level.UiAccess, 0u);

  const wchar_t* const k2005 = L"http://schemas.microsoft.com/SMI/2005/WindowsSettings";
  const wchar_t* const k2016 = L"http://schemas.microsoft.com/SMI/2016/WindowsSettings";
  const wchar_t* const k2019 = L"http://schemas.microsoft.com/SMI/2019/WindowsSettings";
  EXPECT_EQ(manifest.setting(k2005, L"dpiAware"), L"true/pm");
  EXPECT_EQ(manifest.setting(k2016, L"dpiAwareness"), L"PerMonitorV2, PerMonitor");
  EXPECT_EQ(manifest.setting(k2019, L"activeCodePage"), L"UTF-8");

  // Version 6 of the common controls (the inputs' placeholders need it),
  // while a context without the manifest takes the system folder's.
  EXPECT_TRUE(manifest.redirects(L"comctl32.dll"));
  ACTCTX_SECTION_KEYED_DATA unmanifested{};
  unmanifested.cbSize = sizeof unmanifested;
  EXPECT_FALSE(FindActCtxSectionStringW(0, nullptr, ACTIVATION_CONTEXT_SECTION_DLL_REDIRECTION,
                                        L"comctl32.dll", &unmanifested));

  // Windows 10 and 11.
  const GUID windows_10 = {
      0x8e0f7a12, 0xbfb3, 0x4fe8, {0xb9, 0xa5, 0x48, 0xfd, 0x50, 0xa1, 0x5a, 0x9a}};
  const auto systems = manifest.supported_systems();
  ASSERT_EQ(systems.size(), 1u);
  EXPECT_TRUE(IsEqualGUID(systems[0], windows_10));
}

TEST(ProgramResources, TheSystemStartsTheProgramWithItsManifest) {
  const test::ProgramOutcome outcome = test::run_program(standin(), {});
  const std::string& output = outcome.out;

  EXPECT_EQ(outcome.exit_code, 0) << outcome.err;
  // Its narrow texts are UTF-8, while this test, without the manifest, runs
  // in the machine's code page.
  EXPECT_NE(output.find("code_page=65001\n"), std::string::npos) << output;
  EXPECT_NE(GetACP(), 65001u);
  // Per-monitor aware, and elevated (under Wine every program is; on
  // Windows the consent prompt comes first).
  EXPECT_NE(output.find("dpi_awareness=2\n"), std::string::npos) << output;
  EXPECT_NE(output.find("elevated=1\n"), std::string::npos) << output;
}

std::wstring version_string(const std::vector<unsigned char>& info, const wchar_t* name) {
  void* value = nullptr;
  UINT length = 0;
  const std::wstring path = std::wstring(L"\\StringFileInfo\\040904B0\\") + name;
  if (!VerQueryValueW(info.data(), path.c_str(), &value, &length) || length == 0) return L"<none>";
  return std::wstring(static_cast<const wchar_t*>(value), length - 1);
}

TEST(ProgramResources, TheVersionInformationCarriesTheProjectVersion) {
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(program().c_str(), &ignored);
  ASSERT_GT(size, 0u) << GetLastError();
  std::vector<unsigned char> info(size);
  ASSERT_TRUE(GetFileVersionInfoW(program().c_str(), 0, size, info.data()));

  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
  const DWORD major_minor = MAKELONG(NIMBREL_VERSION_MINOR, NIMBREL_VERSION_MAJOR);
  const DWORD patch = MAKELONG(0, NIMBREL_VERSION_PATCH);
  EXPECT_EQ(fixed->dwFileVersionMS, major_minor);
  EXPECT_EQ(fixed->dwFileVersionLS, patch);
  EXPECT_EQ(fixed->dwProductVersionMS, major_minor);
  EXPECT_EQ(fixed->dwProductVersionLS, patch);
  EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));

  const std::wstring version = L"" NIMBREL_VERSION_TEXT;
  EXPECT_EQ(version_string(info, L"ProductName"), L"Quorvane Nimbrel");
  EXPECT_EQ(version_string(info, L"FileDescription"), L"Quorvane Nimbrel installer");
  EXPECT_EQ(version_string(info, L"CompanyName"), L"Quorvane");
  EXPECT_EQ(version_string(info, L"FileVersion"), version);
  EXPECT_EQ(version_string(info, L"ProductVersion"), version);
  EXPECT_EQ(version_string(info, L"OriginalFilename"), L"nimbrel-installer.exe");

  // A build without a release key says so; a release build says nothing.
  const bool special = (fixed->dwFileFlags & fixed->dwFileFlagsMask & VS_FF_SPECIALBUILD) != 0;
  EXPECT_EQ(special, NIMBREL_DEVELOPMENT_BUILD != 0);
  EXPECT_EQ(version_string(info, L"SpecialBuild"),
            NIMBREL_DEVELOPMENT_BUILD ? L"development build" : L"<none>");
}

TEST(ProgramResources, TheIconComesInTheSizesExplorerShows) {
  EXPECT_EQ(ExtractIconExW(program().c_str(), -1, nullptr, nullptr, 0), 1u);

  HMODULE module = LoadLibraryExW(program().c_str(), nullptr,
                                  LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  ASSERT_NE(module, nullptr) << GetLastError();
  for (int size : {16, 24, 32, 48, 256}) {
    SCOPED_TRACE(size);
    HICON icon = static_cast<HICON>(
        LoadImageW(module, MAKEINTRESOURCEW(1), IMAGE_ICON, size, size, LR_DEFAULTCOLOR));
    ASSERT_NE(icon, nullptr) << GetLastError();
    ICONINFO parts{};
    ASSERT_TRUE(GetIconInfo(icon, &parts));
    BITMAP colour{};
    GetObjectW(parts.hbmColor, sizeof colour, &colour);
    // The image drawn at that size, not one scaled from another.
    EXPECT_EQ(colour.bmWidth, size);
    EXPECT_EQ(colour.bmHeight, size);
    DeleteObject(parts.hbmColor);
    DeleteObject(parts.hbmMask);
    DestroyIcon(icon);
  }
  FreeLibrary(module);
}

}  // namespace
}  // namespace nimbrel::installer
