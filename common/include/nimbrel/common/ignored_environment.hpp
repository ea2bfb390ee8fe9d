// The variables of the environment this program ignores. It runs with
// administrator rights (as root on Linux), and its environment is the
// user's: on Windows an elevated program's environment comes from
// HKCU\Environment, which every one of the user's own processes can write.
#pragma once

#include <array>
#include <string_view>

namespace nimbrel::common {

// OPENSSL_CONF names a configuration file, which can have OpenSSL load a
// module of anyone's choosing into the process (its engine and provider
// sections); OPENSSL_CONF_INCLUDE, OPENSSL_MODULES and OPENSSL_ENGINES name
// the folders its includes, providers and engines are found in.
// SSLKEYLOGFILE has libcurl write every connection's TLS secrets to a file.
inline constexpr std::array<std::string_view, 5> kIgnoredVariables = {
    "OPENSSL_CONF", "OPENSSL_CONF_INCLUDE", "OPENSSL_MODULES", "OPENSSL_ENGINES", "SSLKEYLOGFILE"};

// Removes kIgnoredVariables from the process's environment, so that no
// library in it and no program it starts sees them. On Windows from both
// copies: the system's (GetEnvironmentVariable, child processes, libcurl)
// and the C runtime's, taken at start-up, which getenv reads (OpenSSL).
// Not thread-safe: main calls it before anything else runs.
void remove_ignored_variables();

}  // namespace nimbrel::common
