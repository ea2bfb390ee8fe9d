// A program of known shape for the PE reader's test: it delay-loads
// bcrypt.dll the way the installer does and has no load configuration.
#include <windows.h>
// bcrypt.h needs the types of windows.h.
#include <bcrypt.h>

int main() {
  unsigned char random[16];
  const NTSTATUS status =
      BCryptGenRandom(nullptr, random, sizeof random, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  return status == 0 ? 0 : 1;
}
