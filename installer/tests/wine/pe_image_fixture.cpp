// A program of known shape for the PE reader's test: it delay-loads
// bcrypt.dll the way the installer does and has no load configuration.
#include <bcrypt.h>
#include <windows.h>

int main() {
  unsigned char random[16];
  return BCryptGenRandom(nullptr, random, sizeof random, BCRYPT_USE_SYSTEM_PREFERRED_RNG) == 0 ? 0
                                                                                               : 1;
}
