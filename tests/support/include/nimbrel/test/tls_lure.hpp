// What a user's own, unprivileged process can prepare for a program that runs
// with administrator rights (root) and takes its environment from the user:
// an OpenSSL configuration whose engine and provider sections name modules
// of its own folder, those modules, which leave a line in a marker file when
// a process loads them, and a file for the TLS key log.
//
//   nimbrel::test::TlsLure lure;
//   run the program with lure.variables() in its environment, then
//   EXPECT_EQ(lure.loaded_modules(), "");  EXPECT_FALSE(lure.key_log());
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "nimbrel/test/run_program.hpp"

namespace nimbrel::test {

class TlsLure {
 public:
  // Throws std::runtime_error when the folder cannot be made.
  TlsLure();
  ~TlsLure();
  TlsLure(const TlsLure&) = delete;
  TlsLure& operator=(const TlsLure&) = delete;

  // OPENSSL_CONF (a file that includes a second one, found through
  // OPENSSL_CONF_INCLUDE), OPENSSL_MODULES and OPENSSL_ENGINES (the folders
  // the configuration's modules are found in) and SSLKEYLOGFILE, all into the
  // lure's folder; and NIMBREL_TEST_LOAD_MARKER, which the modules read.
  const EnvironmentChanges& variables() const { return variables_; }

  // The paths of the modules that were loaded, a line each; empty when none was.
  std::string loaded_modules() const;

  // The key log's content; nothing when there is no such file.
  std::optional<std::string> key_log() const;

 private:
  std::filesystem::path folder_;
  EnvironmentChanges variables_;
};

}  // namespace nimbrel::test
