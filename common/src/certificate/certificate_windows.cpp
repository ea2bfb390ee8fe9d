#include <windows.h>

#include <algorithm>
#include <system_error>

#include "certificate_files.hpp"
#include "nimbrel/common/random_name.hpp"
#include "nimbrel/common/restricted_access.hpp"

namespace nimbrel::common::certificate_files {
namespace {

std::string system_text(DWORD code) {
  return std::system_category().message(static_cast<int>(code));
}

}  // namespace

StagedFile::~StagedFile() {
  if (!path_.empty()) DeleteFileW(path_.c_str());
}

// The private key's file gets its access list (LocalSystem, which the
// service runs as, and the Administrators group; nothing inherited) when it
// is created, so the secret is never readable by others.
std::expected<void, std::string> StagedFile::write(const std::filesystem::path& destination,
                                                   std::string_view text, Access access) {
  const std::string file_name = destination.filename().string();
  OwnedHandle file;
  DWORD code = ERROR_FILE_EXISTS;
  for (int attempt = 0; code == ERROR_FILE_EXISTS && attempt < 16; ++attempt) {
    std::filesystem::path candidate = destination;
    candidate += "." + random_name_suffix() + ".tmp";
    if (access == Access::OwnerOnly) {
      auto created = create_restricted_file(candidate, RestrictedTo::SystemAndAdministrators);
      if (created) {
        file = std::move(*created);
      } else {
        code = created.error();
      }
    } else {
      file = OwnedHandle(CreateFileW(candidate.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                     FILE_ATTRIBUTE_NORMAL, nullptr));
      if (file.get() == INVALID_HANDLE_VALUE) code = GetLastError();
    }
    if (file.get() != INVALID_HANDLE_VALUE) {
      path_ = std::move(candidate);
      code = ERROR_SUCCESS;
    }
  }
  if (code != ERROR_SUCCESS) {
    return std::unexpected("Failed to create " + file_name + " file: " + system_text(code));
  }
  std::size_t written = 0;
  while (written < text.size()) {
    const DWORD piece = static_cast<DWORD>(std::min<std::size_t>(text.size() - written, 1u << 20));
    DWORD done = 0;
    if (!WriteFile(file.get(), text.data() + written, piece, &done, nullptr)) {
      return std::unexpected("Failed to write " + file_name +
                             " file: " + system_text(GetLastError()));
    }
    written += done;
  }
  // On disk before it replaces anything: a crash must not leave an empty file.
  if (!FlushFileBuffers(file.get()) || !file.close()) {
    return std::unexpected("Failed to write " + file_name +
                           " file: " + system_text(GetLastError()));
  }
  return {};
}

std::expected<Kept, std::string> keep_under_second_name(const std::filesystem::path& path,
                                                        const std::filesystem::path& second) {
  if (CreateHardLinkW(second.c_str(), path.c_str(), nullptr)) return Kept::Yes;
  const DWORD code = GetLastError();
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND ||
      (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)) {
    return Kept::Nothing;
  }
  return std::unexpected(system_text(code));
}

// A move keeps the file's own access list, where ReplaceFileW would give it
// the replaced file's.
std::expected<void, std::string> move_into_place(const std::filesystem::path& from,
                                                 const std::filesystem::path& to) {
  if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return {};
  }
  return std::unexpected(system_text(GetLastError()));
}

void remove_file(const std::filesystem::path& path) {
  DeleteFileW(path.c_str());
}

// Nothing more to do: every move was written through.
void flush_folder(const std::filesystem::path&) {}

}  // namespace nimbrel::common::certificate_files
