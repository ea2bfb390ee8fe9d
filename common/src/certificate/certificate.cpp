#include "nimbrel/common/certificate.hpp"

#ifdef _WIN32
// Before OpenSSL's headers, which undo the macros of wincrypt.h (X509_NAME
// and others) that would otherwise hide OpenSSL's names.
#include <windows.h>
#endif

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <system_error>

#include "nimbrel/common/product_folder.hpp"
#include "nimbrel/common/random_name.hpp"

#ifdef _WIN32
#include "nimbrel/common/restricted_access.hpp"
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "nimbrel/common/errno_text.hpp"
#endif

namespace nimbrel::common {
namespace {

struct Free {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
  void operator()(X509* cert) const { X509_free(cert); }
  void operator()(BIO* bio) const { BIO_free(bio); }
  void operator()(BIGNUM* bn) const { BN_free(bn); }
};

struct Generated {
  std::string cert_pem;
  std::string key_pem;
};

// OpenSSL writes 64-character lines ended by LF; the files use CRLF.
std::string to_crlf(std::string_view pem) {
  std::string out;
  out.reserve(pem.size() + pem.size() / 64 + 4);
  for (char c : pem) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(size));
}

std::expected<Generated, std::string> generate() {
  auto fail = [](const char* what) {
    return std::unexpected(std::string("Failed to generate certificate: ") + what);
  };
  std::unique_ptr<EVP_PKEY, Free> key(EVP_EC_gen("P-256"));
  if (!key) return fail("key generation failed");

  std::unique_ptr<X509, Free> cert(X509_new());
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1) return fail("out of memory");

  // A random positive 127-bit serial: unique without keeping any state.
  std::unique_ptr<BIGNUM, Free> serial(BN_new());
  if (!serial || BN_rand(serial.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
      BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) == nullptr) {
    return fail("serial number");
  }
  if (ASN1_TIME_set_string_X509(X509_getm_notBefore(cert.get()), "19750101000000Z") != 1 ||
      ASN1_TIME_set_string_X509(X509_getm_notAfter(cert.get()), "40960101000000Z") != 1) {
    return fail("validity");
  }
  X509_NAME* name = X509_get_subject_name(cert.get());
  if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(kCertificateCommonName), -1,
                                 -1, 0) != 1 ||
      X509_set_issuer_name(cert.get(), name) != 1 || X509_set_pubkey(cert.get(), key.get()) != 1) {
    return fail("certificate fields");
  }
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) return fail("signing failed");

  std::unique_ptr<BIO, Free> cert_bio(BIO_new(BIO_s_mem()));
  std::unique_ptr<BIO, Free> key_bio(BIO_new(BIO_s_mem()));
  if (!cert_bio || !key_bio || PEM_write_bio_X509(cert_bio.get(), cert.get()) != 1 ||
      PEM_write_bio_PKCS8PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr,
                                    nullptr) != 1) {
    return fail("PEM encoding failed");
  }
  Generated generated{to_crlf(bio_text(cert_bio.get())), to_crlf(bio_text(key_bio.get()))};
  std::string plain_key = bio_text(key_bio.get());
  OPENSSL_cleanse(plain_key.data(), plain_key.size());
  return generated;
}

enum class Access { Inherited, OwnerOnly };

// Whether the earlier key could be kept under a second name.
enum class Kept { Yes, Nothing };

#ifdef _WIN32

std::string system_text(DWORD code) {
  return std::system_category().message(static_cast<int>(code));
}

// A new file beside its destination, under a name no other call uses; it is
// removed again unless it has been moved into place.
class StagedFile {
 public:
  StagedFile() = default;
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  ~StagedFile() {
    if (!path_.empty()) DeleteFileW(path_.c_str());
  }

  // Creates the file and writes `text` to disk. The private key's file gets
  // its access list (LocalSystem, which the service runs as, and the
  // Administrators group; nothing inherited) when it is created, so the
  // secret is never readable by others; the other takes what the folder
  // passes on to new files.
  std::expected<void, std::string> write(const std::filesystem::path& destination,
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
      const DWORD piece =
          static_cast<DWORD>(std::min<std::size_t>(text.size() - written, 1u << 20));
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

  const std::filesystem::path& path() const { return path_; }
  // The file now lives under another name: nothing to remove.
  void release() { path_.clear(); }

 private:
  std::filesystem::path path_;
};

// The file steps of replacing the pair, each failing with the system's text.

// Gives the file at `path` the second name `second`, to be put back from.
// Nothing to keep when there is no file, or a folder in its place (which
// the move onto it then refuses).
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

// Moves a file onto its destination, replacing what is there. A move keeps
// the file's own access list, where ReplaceFileW would give it the replaced
// file's.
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

#else

// A new file beside its destination, under a name no other call uses; it is
// removed again unless it has been moved into place.
class StagedFile {
 public:
  StagedFile() = default;
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  ~StagedFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }

  // Creates the file and writes `text` to disk. An owner-only file is created
  // with that mode, so the secret is never readable by others; the other takes
  // what the folder passes on to new files.
  std::expected<void, std::string> write(const std::filesystem::path& destination,
                                         std::string_view text, Access access) {
    const std::string file_name = destination.filename().string();
    const mode_t mode = access == Access::OwnerOnly ? 0600 : 0666;
    int fd = -1;
    for (int attempt = 0; fd < 0 && attempt < 16; ++attempt) {
      std::filesystem::path candidate = destination;
      candidate += "." + random_name_suffix() + ".tmp";
      fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
      if (fd >= 0) path_ = std::move(candidate);
      if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
      return std::unexpected("Failed to create " + file_name + " file: " + errno_text(errno));
    }
    std::size_t written = 0;
    while (written < text.size()) {
      ssize_t n = ::write(fd, text.data() + written, text.size() - written);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        int code = errno;
        ::close(fd);
        return std::unexpected("Failed to write " + file_name + " file: " + errno_text(code));
      }
      written += static_cast<std::size_t>(n);
    }
    // On disk before it replaces anything: a crash must not leave an empty file.
    if (::fsync(fd) != 0) {
      int code = errno;
      ::close(fd);
      return std::unexpected("Failed to write " + file_name + " file: " + errno_text(code));
    }
    if (::close(fd) != 0) {
      return std::unexpected("Failed to write " + file_name + " file: " + errno_text(errno));
    }
    return {};
  }

  const std::filesystem::path& path() const { return path_; }
  // The file now lives under another name: nothing to remove.
  void release() { path_.clear(); }

 private:
  std::filesystem::path path_;
};

// The file steps of replacing the pair, each failing with the system's text.

// Gives the file at `path` the second name `second`, to be put back from.
// Nothing to keep when there is no file, or a folder in its place (which
// the rename onto it then refuses).
std::expected<Kept, std::string> keep_under_second_name(const std::filesystem::path& path,
                                                        const std::filesystem::path& second) {
  if (::link(path.c_str(), second.c_str()) == 0) return Kept::Yes;
  const int code = errno;
  struct stat info {};
  if (code == ENOENT || (::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode))) {
    return Kept::Nothing;
  }
  return std::unexpected(errno_text(code));
}

// Renames a file onto its destination, replacing what is there.
std::expected<void, std::string> move_into_place(const std::filesystem::path& from,
                                                 const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) == 0) return {};
  return std::unexpected(errno_text(errno));
}

void remove_file(const std::filesystem::path& path) {
  ::unlink(path.c_str());
}

// The folder's new names on disk.
void flush_folder(const std::filesystem::path& folder) {
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

#endif

// Moves both staged files into place: both or neither. The key goes first;
// should the certificate then fail to move, the earlier key is put back (it
// was kept under a second name), or the new key removed if there was none.
std::expected<void, std::string> replace_pair(const std::filesystem::path& folder, StagedFile& cert,
                                              StagedFile& key) {
  const std::filesystem::path cert_path = folder / "cert.pem";
  const std::filesystem::path key_path = folder / "key.pem";

  std::filesystem::path kept = key_path;
  kept += "." + random_name_suffix() + ".earlier.tmp";
  auto keeping = keep_under_second_name(key_path, kept);
  if (!keeping) return std::unexpected("Failed to create key.pem file: " + keeping.error());
  if (*keeping == Kept::Nothing) kept.clear();

  if (auto moved = move_into_place(key.path(), key_path); !moved) {
    if (!kept.empty()) remove_file(kept);
    return std::unexpected("Failed to create key.pem file: " + moved.error());
  }
  key.release();

  if (auto moved = move_into_place(cert.path(), cert_path); !moved) {
    // Putting the earlier key back is a move within the folder that just
    // accepted one; should it fail too, the error below is still the cause.
    if (kept.empty()) {
      remove_file(key_path);
    } else {
      (void)move_into_place(kept, key_path);
    }
    return std::unexpected("Failed to create cert.pem file: " + moved.error());
  }
  cert.release();
  if (!kept.empty()) remove_file(kept);

  // The two new names on disk before success is reported.
  flush_folder(folder);
  return {};
}

}  // namespace

std::expected<void, std::string> create_self_signed_certificate(
    const std::filesystem::path& certificate_dir, const std::filesystem::path& product_dir) {
  if (auto prepared = prepare_product_folder(product_dir, certificate_dir); !prepared) {
    return std::unexpected("Failed to create certificate directory: " + prepared.error());
  }

  auto generated = generate();
  if (!generated) return std::unexpected(generated.error());

  // Both files are written under new names first and then moved into place
  // together, so a failure at any step leaves the earlier pair as it was and
  // the service never finds a certificate beside a key that does not match.
  StagedFile cert;
  StagedFile key;
  auto written = cert.write(certificate_dir / "cert.pem", generated->cert_pem, Access::Inherited);
  if (written) {
    written = key.write(certificate_dir / "key.pem", generated->key_pem, Access::OwnerOnly);
  }
  OPENSSL_cleanse(generated->key_pem.data(), generated->key_pem.size());
  if (!written) return written;
  return replace_pair(certificate_dir, cert, key);
}

}  // namespace nimbrel::common
