#include "nimbrel/common/running_executable.hpp"

// clang-format off
#include <windows.h>
#include <bcrypt.h>
// clang-format on

#include <atomic>
#include <cstring>
#include <system_error>
#include <utility>
#include <vector>

#include "executable_swap.hpp"
#include "held_build.hpp"

namespace nimbrel::common {

void PlacedExecutable::release() {
  if (held_file_ != nullptr) CloseHandle(std::exchange(held_file_, nullptr));
}

namespace {

std::string error_text(DWORD error) {
  return std::system_category().message(static_cast<int>(error));
}

std::string last_error_text() {
  return error_text(GetLastError());
}

bool valid(const OwnedHandle& handle) {
  return handle.get() != INVALID_HANDLE_VALUE;
}

// SHA-256 through the system's own provider: these steps need nothing but
// the system.
class Sha256 {
 public:
  static std::expected<Sha256, std::string> start() {
    Sha256 hash;
    NTSTATUS status =
        BCryptOpenAlgorithmProvider(&hash.algorithm_, BCRYPT_SHA256_ALGORITHM, nullptr, 0);
    if (BCRYPT_SUCCESS(status)) {
      status = BCryptCreateHash(hash.algorithm_, &hash.hash_, nullptr, 0, nullptr, 0, 0);
    }
    if (!BCRYPT_SUCCESS(status)) return std::unexpected(status_text(status));
    return hash;
  }
  Sha256(Sha256&& other) noexcept
      : algorithm_(std::exchange(other.algorithm_, nullptr)),
        hash_(std::exchange(other.hash_, nullptr)) {}
  Sha256& operator=(Sha256&&) = delete;
  ~Sha256() {
    if (hash_ != nullptr) BCryptDestroyHash(hash_);
    if (algorithm_ != nullptr) BCryptCloseAlgorithmProvider(algorithm_, 0);
  }

  std::expected<void, std::string> add(const char* bytes, DWORD size) {
    const NTSTATUS status =
        BCryptHashData(hash_, reinterpret_cast<PUCHAR>(const_cast<char*>(bytes)), size, 0);
    if (!BCRYPT_SUCCESS(status)) return std::unexpected(status_text(status));
    return {};
  }
  std::expected<Sha256Digest, std::string> finish() {
    Sha256Digest digest{};
    const NTSTATUS status =
        BCryptFinishHash(hash_, digest.data(), static_cast<ULONG>(digest.size()), 0);
    if (!BCRYPT_SUCCESS(status)) return std::unexpected(status_text(status));
    return digest;
  }

 private:
  Sha256() = default;
  static std::string status_text(NTSTATUS status) {
    return "SHA-256 failed with status " + std::to_string(static_cast<unsigned long>(status));
  }
  BCRYPT_ALG_HANDLE algorithm_ = nullptr;
  BCRYPT_HASH_HANDLE hash_ = nullptr;
};

// Names beside the program: "." + its name + the kind + a process-unique
// number, hidden from a plain listing as on POSIX.
std::filesystem::path fresh_name_beside(const std::filesystem::path& target,
                                        const std::wstring& kind) {
  static std::atomic<unsigned> next_number{0};
  std::filesystem::path name = target.parent_path();
  name /= L"." + target.filename().wstring() + kind + std::to_wstring(GetCurrentProcessId()) +
          L"-" + std::to_wstring(next_number++);
  return name;
}

bool name_taken(DWORD error) {
  return error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS;
}

// Creates a file under a name that did not exist (".<name>.new-<number>"),
// tried again with the next number when the name is taken.
std::expected<std::pair<std::filesystem::path, OwnedHandle>, std::string> create_fresh_beside(
    const std::filesystem::path& target) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::filesystem::path name = fresh_name_beside(target, L".new-");
    OwnedHandle file(CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                 FILE_ATTRIBUTE_NORMAL, nullptr));
    if (valid(file)) return std::pair{std::move(name), std::move(file)};
    const DWORD error = GetLastError();
    if (!name_taken(error)) {
      return std::unexpected("cannot create " + name.string() + ": " + error_text(error));
    }
  }
  return std::unexpected("cannot create a fresh file beside " + target.string());
}

// Renames the file behind `file` (opened with delete access) to `to`. The
// rename acts on the open file itself, whatever its name is by now.
bool rename_held(HANDLE file, const std::filesystem::path& to, bool replace) {
  const std::wstring name = std::filesystem::absolute(to).wstring();
  const std::size_t name_bytes = name.size() * sizeof(wchar_t);
  std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + name_bytes + sizeof(wchar_t));
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  info->ReplaceIfExists = replace ? TRUE : FALSE;
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(name_bytes);
  std::memcpy(info->FileName, name.c_str(), name_bytes + sizeof(wchar_t));
  return SetFileInformationByHandle(file, FileRenameInfo, info,
                                    static_cast<DWORD>(buffer.size())) != 0;
}

// Removes the file behind `file` (opened with delete access) once it closes.
bool delete_held(HANDLE file) {
  FILE_DISPOSITION_INFO disposition{TRUE};
  return SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition) !=
         0;
}

bool starts_with_ignoring_case(const std::wstring& text, const std::wstring& prefix) {
  return text.size() >= prefix.size() &&
         CompareStringOrdinal(text.c_str(), static_cast<int>(prefix.size()), prefix.c_str(),
                              static_cast<int>(prefix.size()), TRUE) == CSTR_EQUAL;
}

// Removes the regular file at `path`, never what a link or junction there
// points to, nor a folder.
void remove_regular_file(const std::filesystem::path& path) {
  // Without FILE_FLAG_BACKUP_SEMANTICS a folder does not open at all; with
  // FILE_FLAG_OPEN_REPARSE_POINT a link opens as itself, and is seen below.
  OwnedHandle file(CreateFileW(path.c_str(), DELETE | FILE_READ_ATTRIBUTES,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!valid(file)) return;
  BY_HANDLE_FILE_INFORMATION information{};
  if (!GetFileInformationByHandle(file.get(), &information)) return;
  constexpr DWORD kNotRegular = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT;
  if ((information.dwFileAttributes & kNotRegular) != 0) return;
  // Fails for a build that still runs; it goes at a later update.
  delete_held(file.get());
}

}  // namespace

std::expected<Sha256Digest, std::string> digest_of(HANDLE file) {
  LARGE_INTEGER start{};
  if (!SetFilePointerEx(file, start, nullptr, FILE_BEGIN))
    return std::unexpected(last_error_text());
  auto hash = Sha256::start();
  if (!hash) return std::unexpected(hash.error());
  std::vector<char> buffer(1 << 16);
  while (true) {
    DWORD read = 0;
    if (!ReadFile(file, buffer.data(), static_cast<DWORD>(buffer.size()), &read, nullptr)) {
      return std::unexpected(last_error_text());
    }
    if (read == 0) break;
    if (auto added = hash->add(buffer.data(), read); !added) return std::unexpected(added.error());
  }
  return hash->finish();
}

std::expected<StagedCopy, std::string> stage_beside(const std::filesystem::path& target,
                                                    const std::filesystem::path& replacement) {
  OwnedHandle in(CreateFileW(replacement.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                             OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!valid(in)) {
    return std::unexpected("cannot open " + replacement.string() + ": " + last_error_text());
  }
  auto hash = Sha256::start();
  if (!hash) return std::unexpected(hash.error());
  auto created = create_fresh_beside(target);
  if (!created) return std::unexpected(created.error());
  auto& [staged, out] = *created;
  auto abandon = [&](const std::string& what, const std::string& cause) {
    std::string text = what + ": " + cause;
    out.close();
    DeleteFileW(staged.c_str());
    return std::unexpected(std::move(text));
  };
  std::vector<char> buffer(1 << 16);
  while (true) {
    DWORD read = 0;
    if (!ReadFile(in.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &read, nullptr)) {
      return abandon("cannot read " + replacement.string(), last_error_text());
    }
    if (read == 0) break;
    DWORD written = 0;
    if (!WriteFile(out.get(), buffer.data(), read, &written, nullptr) || written != read) {
      return abandon("cannot write " + staged.string(), last_error_text());
    }
    if (auto added = hash->add(buffer.data(), read); !added) {
      return abandon("cannot write " + staged.string(), added.error());
    }
  }
  if (!FlushFileBuffers(out.get()))
    return abandon("cannot write " + staged.string(), last_error_text());
  if (!out.close()) return abandon("cannot write " + staged.string(), last_error_text());
  auto digest = hash->finish();
  if (!digest) return abandon("cannot write " + staged.string(), digest.error());
  return StagedCopy{std::move(staged), *digest};
}

std::expected<OwnedHandle, std::string> hold_staged(const StagedCopy& staged) {
  // The write handle is gone and the name could have been given to another
  // file since: what is held is checked by its bytes, and a link is opened
  // as itself (and so holds no program).
  OwnedHandle held(CreateFileW(staged.path.c_str(), GENERIC_READ | DELETE, FILE_SHARE_READ, nullptr,
                               OPEN_EXISTING,
                               FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!valid(held)) {
    std::string text = "cannot hold " + staged.path.string() + ": " + last_error_text();
    DeleteFileW(staged.path.c_str());
    return std::unexpected(std::move(text));
  }
  const auto digest = digest_of(held.get());
  if (!digest || *digest != staged.digest) {
    delete_held(held.get());
    return std::unexpected(staged.path.string() + (digest ? " changed after it was written"
                                                          : " cannot be read: " + digest.error()));
  }
  return held;
}

void remove_earlier_asides(const std::filesystem::path& target) {
  const std::wstring program = target.filename().wstring();
  const std::wstring prefix = L"." + program + L".old-";
  // ".old" is where builds before the fresh names were moved.
  const std::wstring earlier_name = program + L".old";
  WIN32_FIND_DATAW found{};
  // The pattern also matches short (8.3) names: each long name is checked.
  HANDLE search = FindFirstFileExW((target.parent_path() / (prefix + L"*")).c_str(),
                                   FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
  if (search != INVALID_HANDLE_VALUE) {
    do {
      if (starts_with_ignoring_case(found.cFileName, prefix)) {
        remove_regular_file(target.parent_path() / found.cFileName);
      }
    } while (FindNextFileW(search, &found));
    FindClose(search);
  }
  remove_regular_file(target.parent_path() / earlier_name);
}

std::expected<std::filesystem::path, std::string> swap_into_place(
    const std::filesystem::path& target, HANDLE held) {
  std::filesystem::path aside;
  DWORD error = ERROR_SUCCESS;
  // Whatever is at a name already (a file, a folder, a build that runs) is
  // passed by for the next one.
  for (int attempt = 0; attempt < 100; ++attempt) {
    aside = fresh_name_beside(target, L".old-");
    if (MoveFileExW(target.c_str(), aside.c_str(), MOVEFILE_WRITE_THROUGH)) {
      error = ERROR_SUCCESS;
      break;
    }
    error = GetLastError();
    if (!name_taken(error)) break;
  }
  if (error != ERROR_SUCCESS) {
    return std::unexpected("cannot move the running executable aside: " + error_text(error));
  }
  // Another process may have put a file at the path in between and still
  // have it open for a moment (renaming it there opens it): tried again.
  bool renamed = rename_held(held, target, true);
  for (int attempt = 0; !renamed && attempt < 50; ++attempt) {
    const DWORD cause = GetLastError();
    if (cause != ERROR_ACCESS_DENIED && cause != ERROR_SHARING_VIOLATION) break;
    Sleep(1);
    renamed = rename_held(held, target, true);
  }
  if (!renamed) {
    std::string text = "cannot put the new executable in place: " + last_error_text();
    if (!MoveFileExW(aside.c_str(), target.c_str(), MOVEFILE_WRITE_THROUGH)) {
      text += "; the running executable stays at " + aside.string() + ": " + last_error_text();
    }
    return std::unexpected(std::move(text));
  }
  return aside;
}

std::expected<std::filesystem::path, std::string> current_executable() {
  std::wstring buffer(32768, L'\0');
  DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
  if (length == 0 || length >= buffer.size())
    return std::unexpected(std::string("GetModuleFileNameW failed"));
  buffer.resize(length);
  return std::filesystem::path(buffer);
}

std::expected<PlacedExecutable, std::string> replace_executable(
    const std::filesystem::path& executable, const std::filesystem::path& replacement) {
  // A folder would be moved aside like a program and the new build put in
  // its place; it is refused instead, as renaming onto it is on POSIX.
  const DWORD attributes = GetFileAttributesW(executable.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return std::unexpected("cannot replace " + executable.string() + ": " +
                           std::system_category().message(ERROR_ACCESS_DENIED));
  }
  const auto staged = stage_beside(executable, replacement);
  if (!staged) return std::unexpected("cannot put the new executable in place: " + staged.error());
  auto held = hold_staged(*staged);
  if (!held) return std::unexpected("cannot put the new executable in place: " + held.error());
  remove_earlier_asides(executable);
  if (auto swapped = swap_into_place(executable, held->get()); !swapped) {
    delete_held(held->get());
    return std::unexpected(swapped.error());
  }
  return PlacedExecutable(executable, held->release(), staged->digest);
}

std::expected<long, std::string> start_detached(const std::filesystem::path& executable) {
  // The application name alone, quoted, as the command line: no arguments.
  std::wstring command_line = L"\"" + executable.wstring() + L"\"";
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE null_device = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   &inherit, OPEN_EXISTING, 0, nullptr);
  if (null_device == INVALID_HANDLE_VALUE) {
    return std::unexpected(std::system_category().message(static_cast<int>(GetLastError())));
  }
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = null_device;
  startup.hStdError = null_device;
  PROCESS_INFORMATION process{};
  const BOOL started = CreateProcessW(executable.c_str(), command_line.data(), nullptr, nullptr,
                                      TRUE, 0, nullptr, nullptr, &startup, &process);
  const DWORD error = GetLastError();
  CloseHandle(null_device);
  if (!started) return std::unexpected(std::system_category().message(static_cast<int>(error)));
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return 0L;
}

std::expected<void, std::string> check_held_build(const PlacedExecutable& placed) {
  if (placed.held_file() != nullptr) {
    // Held without write or delete sharing since the check: this read can
    // only differ when the file was changed by means the hold does not stop.
    const auto digest = digest_of(placed.held_file());
    if (!digest)
      return std::unexpected("cannot read " + placed.path().string() + ": " + digest.error());
    if (*digest != placed.digest()) {
      return std::unexpected(placed.path().string() + " is not the verified build");
    }
  }
  return {};
}

}  // namespace nimbrel::common
