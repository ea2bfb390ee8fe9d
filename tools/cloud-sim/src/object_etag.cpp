/*
 * Streams a file through OpenSSL's MD5 in 64 KiB chunks and renders the 16-byte digest as 32
 * lower-case hex digits between double quotes.
 */
#include "object_etag.hpp"

#include <openssl/evp.h>

#include <fstream>

namespace nimbrel::cloud_sim {

std::string object_etag(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  EVP_DigestInit_ex(context, EVP_md5(), nullptr);
  char buffer[65536];
  // A short final read fails the stream but still sets gcount, so the last partial chunk is hashed
  // too.
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    EVP_DigestUpdate(context, buffer, static_cast<std::size_t>(in.gcount()));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_DigestFinal_ex(context, digest, &size);
  EVP_MD_CTX_free(context);
  static constexpr char hex[] = "0123456789abcdef";
  std::string text = "\"";
  for (unsigned int i = 0; i < size; ++i) {
    text += hex[digest[i] >> 4];
    text += hex[digest[i] & 0xf];
  }
  return text + "\"";
}

}  // namespace nimbrel::cloud_sim
