// Compression bombs: small bodies that decode to a great many zero bytes, for
// tests of the limits on what a server may make the installer hold or write.
#pragma once

#include <cstdint>
#include <string>

namespace nimbrel::test {

// A Brotli stream (Content-Encoding: br) of `decoded_size` zero bytes.
std::string brotli_bomb(std::uint64_t decoded_size);

// A gzip stream (Content-Encoding: gzip) of `decoded_size` zero bytes.
std::string gzip_bomb(std::uint64_t decoded_size);

}  // namespace nimbrel::test
