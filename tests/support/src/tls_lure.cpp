#include "nimbrel/test/tls_lure.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <stdlib.h>
#endif

#include <algorithm>
#include <stdexcept>
#include <system_error>

#include "nimbrel/common/path_text.hpp"
#include "nimbrel/test/files.hpp"

namespace nimbrel::test {

namespace {

#ifdef _WIN32
constexpr const char* kModuleExtension = ".dll";
#else
constexpr const char* kModuleExtension = ".so";
#endif

// OpenSSL opens files and loads modules on Windows through the process's
// code page: a folder whose name that cannot hold would keep the lure from
// working and a test from showing anything, so the lure's name is ASCII
// (where TempDir's is not, on purpose).
std::filesystem::path make_ascii_folder() {
#ifdef _WIN32
  static unsigned next = 0;
  const std::filesystem::path base = std::filesystem::temp_directory_path();
  for (;;) {
    std::filesystem::path folder =
        base / ("nimbrel-tls-lure-" + std::to_string(GetCurrentProcessId()) + "-" +
                std::to_string(next++));
    if (CreateDirectoryW(folder.c_str(), nullptr)) return folder;
    if (GetLastError() != ERROR_ALREADY_EXISTS) {
      throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                              "CreateDirectoryW");
    }
  }
#else
  std::string pattern =
      (std::filesystem::temp_directory_path() / "nimbrel-tls-lure-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "mkdtemp");
  }
  return pattern;
#endif
}

}  // namespace

TlsLure::TlsLure() : folder_(make_ascii_folder()) {
  const std::u8string name = folder_.u8string();
  if (!std::all_of(name.begin(), name.end(), [](char8_t c) { return c < 0x80; })) {
    throw std::runtime_error("the lure's folder has a name that is not ASCII: " +
                             common::path_utf8(folder_));
  }
  const std::filesystem::path engines = folder_ / "engines";
  const std::filesystem::path modules = folder_ / "modules";
  const std::filesystem::path includes = folder_ / "include";
  for (const auto& folder : {engines, modules, includes}) std::filesystem::create_directory(folder);
  // The engine and the provider are named, not given by path: OpenSSL looks
  // for them in OPENSSL_ENGINES and OPENSSL_MODULES. The engine is loaded
  // "soft", so that the configuration goes on to the provider when the
  // engine turns out to be none.
  write_file(folder_ / "openssl.cnf",
             "openssl_conf = lure_init\n"
             ".include lure.cnf\n");
  write_file(includes / "lure.cnf",
             "[lure_init]\n"
             "engines = lure_engines\n"
             "providers = lure_providers\n"
             "[lure_engines]\n"
             "nimbrel_lure_engine = lure_engine\n"
             "[lure_engine]\n"
             "soft_load = 1\n"
             "init = 1\n"
             "[lure_providers]\n"
             "nimbrel_lure_provider = lure_provider\n"
             "[lure_provider]\n"
             "activate = 1\n");
  const std::filesystem::path module = common::path_from_utf8(NIMBREL_TEST_LOAD_MARKER_MODULE);
  std::filesystem::copy_file(module,
                             engines / ("nimbrel_lure_engine" + std::string(kModuleExtension)));
  std::filesystem::copy_file(module,
                             modules / ("nimbrel_lure_provider" + std::string(kModuleExtension)));
  variables_ = {{"OPENSSL_CONF", common::path_utf8(folder_ / "openssl.cnf")},
                {"OPENSSL_CONF_INCLUDE", common::path_utf8(includes)},
                {"OPENSSL_MODULES", common::path_utf8(modules)},
                {"OPENSSL_ENGINES", common::path_utf8(engines)},
                {"SSLKEYLOGFILE", common::path_utf8(folder_ / "keys.log")},
                {"NIMBREL_TEST_LOAD_MARKER", common::path_utf8(folder_ / "loaded.txt")}};
}

TlsLure::~TlsLure() {
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
}

std::string TlsLure::loaded_modules() const {
  return read_file(folder_ / "loaded.txt");
}

std::optional<std::string> TlsLure::key_log() const {
  const std::filesystem::path file = folder_ / "keys.log";
  if (!std::filesystem::exists(file)) return std::nullopt;
  return read_file(file);
}

}  // namespace nimbrel::test
