// The connector's TLS identity: a fresh ECDSA P-256 key and a self-signed
// certificate, written as "cert.pem" and "key.pem".
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace nimbrel::common {

// The common name of the certificate's subject (and issuer).
inline constexpr const char* kCertificateCommonName = "Quorvane Nimbrel connector";

// Creates `certificate_dir` with its parents, then writes "cert.pem" and
// "key.pem" there (PEM, 64-character lines, CRLF line ends), replacing
// earlier files: both or neither, so on any failure the earlier pair stays as
// it was and no staged file remains. The error text is one of "Failed to
// create cert.pem file: ", "Failed to write cert.pem file: ", "Failed to
// create key.pem file: ", "Failed to write key.pem file: " followed by the
// system's text (a file that cannot be put in place counts as not created),
// or "Failed to create certificate directory: " / "Failed to generate
// certificate: " followed by the cause. "key.pem" is only ever readable by
// its owner on POSIX, and by LocalSystem and the Administrators group on
// Windows (an access list of its own, set when the file is created).
// `product_dir` is the product folder certificate_dir lies in, whose folders
// down to it are checked and made as the product's own (product_folder.hpp);
// empty makes certificate_dir its own top.
std::expected<void, std::string> create_self_signed_certificate(
    const std::filesystem::path& certificate_dir, const std::filesystem::path& product_dir = {});

// The back-end's shared operation: the certificate folder of the build-time
// product folder.
std::expected<void, std::string> create_self_signed_certificate();

}  // namespace nimbrel::common
