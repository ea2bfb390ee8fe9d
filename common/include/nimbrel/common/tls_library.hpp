// The TLS library's (OpenSSL's) process-wide set-up.
#pragma once

namespace nimbrel::common {

// Initialises OpenSSL so that it never loads a configuration file in this
// process. OpenSSL 3 loads one (OPENSSL_CONF, else openssl.cnf in its
// compiled-in folder) at its first initialisation that does not say
// otherwise: the first use of an algorithm, a TLS context, or libcurl's
// global init; such a file can load modules into the process. Only the
// first initialisation decides, so main calls this before anything else
// uses OpenSSL, and the HTTP client before libcurl's global init. Calling
// it again does nothing.
void initialise_tls_library();

}  // namespace nimbrel::common
