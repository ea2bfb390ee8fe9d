// Test build only. NIMBREL_TEST_PRODUCT_DIR names the product folder;
// NIMBREL_TEST_PORTAL_URL and NIMBREL_TEST_RELEASE_STORE_URL the customer
// portal and the release store, NIMBREL_TEST_EXTRA_ROOT_PEM a PEM file of a
// root that the cloud API and the store are trusted under besides the
// build's, NIMBREL_TEST_RELEASE_PUBLIC_KEY the release key.
// NIMBREL_TEST_FIRST_FRAME=print writes "first-frame" on standard output
// when the window has painted once; "close" also closes the window then.
// NIMBREL_TEST_BUSY_URL starts background work, the way the window runs its
// tasks, that asks that HTTPS address again and again until the process
// ends (trusting NIMBREL_TEST_EXTRA_ROOT_PEM); "close" then waits for its
// first answer, so the window closes while the work is in its requests.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string_view>

#include "nimbrel/common/http.hpp"
#include "nimbrel/installer/runtime/background.hpp"
#include "test_first_frame.hpp"
#include "test_hooks.hpp"

namespace nimbrel::installer {
namespace {

// Set once the busy work has had an answer.
std::atomic<bool> busy_work_answered_flag{false};

}  // namespace

bool busy_work_answered() {
  return busy_work_answered_flag.load();
}

std::filesystem::path product_folder() {
  const char* folder = std::getenv("NIMBREL_TEST_PRODUCT_DIR");
  if (folder == nullptr || *folder == '\0') {
    std::fputs("the test build needs NIMBREL_TEST_PRODUCT_DIR\n", stderr);
    std::exit(2);
  }
  return folder;
}

BackendSettings backend_settings() {
  BackendSettings settings;
  settings.product_dir = product_folder();
  if (const char* url = std::getenv("NIMBREL_TEST_PORTAL_URL")) {
    settings.portal_url = url;
  }
  if (const char* url = std::getenv("NIMBREL_TEST_RELEASE_STORE_URL")) {
    settings.store.base_url = url;
  }
  if (const char* pem_file = std::getenv("NIMBREL_TEST_EXTRA_ROOT_PEM")) {
    std::ifstream in(pem_file);
    std::ostringstream pem;
    pem << in.rdbuf();
    settings.store.http.extra_root_pem = pem.str();
    settings.api_http.extra_root_pem = pem.str();
  }
  if (const char* key = std::getenv("NIMBREL_TEST_RELEASE_PUBLIC_KEY")) {
    settings.public_key_base64 = key;
  }
  return settings;
}

void attach_test_hooks(runtime::Window& window) {
  if (const char* url = std::getenv("NIMBREL_TEST_BUSY_URL")) {
    common::HttpClientOptions http = backend_settings().store.http;
    runtime::run_in_background([http, request = common::HttpRequest{.url = url}] {
      auto client = common::get_http_client(http);
      if (!client) return;
      for (;;) {
        if (client->send(request)) busy_work_answered_flag.store(true);
      }
    });
  } else {
    busy_work_answered_flag.store(true);
  }
  const char* mode = std::getenv("NIMBREL_TEST_FIRST_FRAME");
  if (mode == nullptr) return;
  const std::string_view wanted(mode);
  if (wanted != "print" && wanted != "close") return;
  watch_first_frame(window, wanted == "close");
}

}  // namespace nimbrel::installer
