// The folders the product keeps its files in: made on demand, and on Windows
// used only when they are the product's own.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace nimbrel::common {

// Makes `folder` with every missing folder above it. `product_dir` is the
// product folder, which `folder` is or lies in; empty makes `folder` its own
// top (a caller handed a bare folder, as tests do). The error is the cause
// in words an administrator can act on; callers put their own prefix before it.
//
// Windows: every folder made gets an access list for LocalSystem and the
// Administrators group only, passed on to what is created inside, with the
// Administrators group as its owner. An existing folder from the product
// folder down to `folder` is used only when its owner is LocalSystem, the
// Administrators group or the system folder's own owner (who controls every
// elevated program anyway): any other owner means someone else made it
// before the installer, so it is refused and nothing is made in it. The
// folders above the product folder are the system's (LocalSystem's
// profile) and are not inspected.
//
// POSIX: the folders are made as any other, under the process's umask; a
// folder's owner plays no part.
std::expected<void, std::string> prepare_product_folder(const std::filesystem::path& product_dir,
                                                        const std::filesystem::path& folder);

}  // namespace nimbrel::common
