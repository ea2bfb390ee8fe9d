// A stand-in for a running installer: does nothing for half a minute, long
// enough for a test to replace its file while it runs.
#include <windows.h>

int main() {
  Sleep(30000);
  return 0;
}
