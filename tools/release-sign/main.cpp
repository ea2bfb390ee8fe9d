// Signs release archives for the installer's self-update and the service
// download, and makes signing keys.
//
//   release-sign --generate-key <private-key-out>   prints the Base64 public key
//   release-sign --public-key <private-key-file>    prints the Base64 public key
//   release-sign <archive.zip> <private-key-file>   signs the archive in place
//   release-sign --verify <archive.zip> <public-key> checks it as the installer does
//
// The private key only ever goes to the file named on the command line.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>

#include "nimbrel/common/release_signature.hpp"

namespace {

using nimbrel::common::SigningKey;

int usage() {
  std::cerr << "usage: release-sign <archive.zip> <private-key-file>\n"
               "       release-sign --generate-key <private-key-out>\n"
               "       release-sign --public-key <private-key-file>\n"
               "       release-sign --verify <archive.zip> <Base64 public key>\n";
  return 2;
}

std::expected<SigningKey, std::string> read_key(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(std::string("cannot open ") + path + ": " + std::strerror(errno));
  std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto key = nimbrel::common::load_signing_key(pem);
  std::fill(pem.begin(), pem.end(), '\0');
  if (!key) return std::unexpected(std::string(path) + ": " + key.error());
  return key;
}

// A new file only (never replaces a key), readable by its owner alone from
// the moment it exists.
int write_private_key(const char* path, const std::string& pem) {
  int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    std::cerr << "release-sign: cannot create " << path << ": " << std::strerror(errno) << '\n';
    return 1;
  }
  bool ok = ::write(fd, pem.data(), pem.size()) == static_cast<ssize_t>(pem.size());
  ok = ::close(fd) == 0 && ok;
  if (!ok) {
    std::cerr << "release-sign: cannot write " << path << '\n';
    ::unlink(path);
    return 1;
  }
  return 0;
}

// The installer's own check (the shared core's), under the archive's own
// file name, so a release is judged here exactly as the program judges it.
int verify(const char* archive, const char* public_key_base64) {
  auto key = nimbrel::common::decode_release_key(public_key_base64);
  if (!key) {
    std::cerr << "release-sign: the public key: " << key.error() << '\n';
    return 2;
  }
  if (auto verified = nimbrel::common::verify_archive_file(archive, *key); !verified) {
    std::cerr << "release-sign: " << archive << ": " << verified.error() << '\n';
    return 1;
  }
  std::cout << "Verified " << archive << '\n';
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string_view(argv[1]) == "--verify") return verify(argv[2], argv[3]);
  if (argc != 3) return usage();
  std::string first = argv[1];

  if (first == "--generate-key") {
    auto key = nimbrel::common::generate_signing_key();
    if (!key) {
      std::cerr << "release-sign: " << key.error() << '\n';
      return 1;
    }
    if (int status = write_private_key(argv[2], key->private_key_pem); status != 0) return status;
    std::cout << nimbrel::common::encode_base64(key->public_key) << '\n';
    return 0;
  }

  if (first == "--public-key") {
    auto key = read_key(argv[2]);
    if (!key) {
      std::cerr << "release-sign: " << key.error() << '\n';
      return 1;
    }
    std::cout << nimbrel::common::encode_base64(key->public_key) << '\n';
    return 0;
  }

  if (first.starts_with("-")) return usage();
  auto key = read_key(argv[2]);
  if (!key) {
    std::cerr << "release-sign: " << key.error() << '\n';
    return 1;
  }
  if (auto signed_archive = nimbrel::common::sign_archive_file(argv[1], *key); !signed_archive) {
    std::cerr << "release-sign: " << argv[1] << ": " << signed_archive.error() << '\n';
    return 1;
  }
  std::cout << "Signed " << argv[1] << '\n';
  return 0;
}
