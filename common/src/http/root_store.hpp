#pragma once

#include <openssl/x509_vfy.h>

#include <memory>
#include <string_view>

namespace nimbrel::common::detail {

using RootStore = std::shared_ptr<X509_STORE>;

// The trust store holding every certificate of `pem`, parsed once per process
// and shared: OpenSSL 3 takes tens of milliseconds to decode a full set of
// public roots, which libcurl would otherwise repeat for every connection.
// Empty when the text holds no certificate or one that does not parse: the
// connection then fails as it would over an unreadable CA file.
RootStore shared_root_store(std::string_view pem);

}  // namespace nimbrel::common::detail
