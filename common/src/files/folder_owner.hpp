// Who owns a folder of the product, and whether that owner may be trusted
// with it (Windows). Apart from product_folder_windows.cpp so tests can put
// made-up owners to the decision.
#pragma once

#include <windows.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace nimbrel::common::folder_owner {

// A security identifier's bytes.
using Sid = std::vector<BYTE>;

// What is at a path, looked at without following a link there.
struct Found {
  bool folder = false;
  Sid owner;
};

// Nothing when no file or folder has that name; the error is the system's code.
std::expected<std::optional<Found>, DWORD> look_at(const std::filesystem::path& path);

// LocalSystem, the Administrators group, or whoever owns the system folder
// (which controls what every elevated program loads). `system_owner` may be
// empty when it could not be read.
bool trusted(const Sid& owner, const Sid& system_owner);

// "DOMAIN\name (S-1-5-…)", or the SID alone when it names no account.
std::string describe(const Sid& owner);

}  // namespace nimbrel::common::folder_owner
