#include "nimbrel/common/tls_library.hpp"

#include <openssl/crypto.h>
#include <openssl/ssl.h>

namespace nimbrel::common {

void initialise_tls_library() {
  // A failure leaves OpenSSL unusable, and every TLS connection then fails
  // with its own error: there is nothing better to do here.
  OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
}

}  // namespace nimbrel::common
