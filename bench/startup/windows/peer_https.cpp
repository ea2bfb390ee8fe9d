// The Windows start-up benchmark's fair floor: what the installer cannot
// avoid before its first frame, one HTTPS request (its self-update's) that
// a refused port answers at once, through the same libcurl and OpenSSL
// built the same way, then the peer's window.
#include <curl/curl.h>

#include <cstdio>

#include "peer_window.hpp"

int main() {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL* handle = curl_easy_init();
  if (handle == nullptr) return 1;
  curl_easy_setopt(handle, CURLOPT_URL, "https://127.0.0.1:9/");
  const CURLcode result = curl_easy_perform(handle);
  curl_easy_cleanup(handle);
  // Refused is the answer expected; anything else is no floor.
  if (result != CURLE_COULDNT_CONNECT) {
    std::fprintf(stderr, "unexpected answer from the refused port: %s\n",
                 curl_easy_strerror(result));
    return 1;
  }
  return startup_peer::run_window();
}
