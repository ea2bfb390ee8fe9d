#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "nimbrel/common/config.hpp"

namespace nimbrel::common {

namespace {

// The system folder as Windows itself reports it: neither %SystemRoot% nor
// %windir% (which the user's own environment block can change) nor the
// registry plays a part.
std::filesystem::path system_folder() {
  std::wstring folder(MAX_PATH, L'\0');
  for (;;) {
    const UINT length = GetSystemDirectoryW(folder.data(), static_cast<UINT>(folder.size()));
    if (length == 0) {
      // Windows always answers. Should it not, no product folder is better
      // than one under whatever folder the program was started in.
      std::fputs("Fatal error: the system folder is unknown\n", stderr);
      std::abort();
    }
    if (length < folder.size()) {
      folder.resize(length);
      return std::filesystem::path(folder);
    }
    folder.resize(length);
  }
}

}  // namespace

std::filesystem::path default_product_dir() {
  const std::filesystem::path configured = path_from_utf8(build::kProductDir);
  // Neither a drive nor a leading backslash: the shipped setting.
  if (!configured.has_root_path()) return system_folder() / configured;
  return configured;
}

}  // namespace nimbrel::common
