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
// The variables are read as UTF-8 from the system's wide environment on
// Windows, whose narrow one is in the process's code page: test folders
// have non-ASCII names.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string_view>

#include "nimbrel/common/environment.hpp"
#include "nimbrel/common/http.hpp"
#include "nimbrel/common/path_text.hpp"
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
  const auto folder = common::environment_value("NIMBREL_TEST_PRODUCT_DIR");
  if (!folder || folder->empty()) {
    std::fputs("the test build needs NIMBREL_TEST_PRODUCT_DIR\n", stderr);
    std::exit(2);
  }
  return common::path_from_utf8(*folder);
}

BackendSettings backend_settings() {
  BackendSettings settings;
  settings.product_dir = product_folder();
  if (auto url = common::environment_value("NIMBREL_TEST_PORTAL_URL")) {
    settings.portal_url = *std::move(url);
  }
  if (auto url = common::environment_value("NIMBREL_TEST_RELEASE_STORE_URL")) {
    settings.store.base_url = *std::move(url);
  }
  if (const auto pem_file = common::environment_value("NIMBREL_TEST_EXTRA_ROOT_PEM")) {
    std::ifstream in(common::path_from_utf8(*pem_file));
    std::ostringstream pem;
    pem << in.rdbuf();
    settings.store.http.extra_root_pem = pem.str();
    settings.api_http.extra_root_pem = pem.str();
  }
  if (auto key = common::environment_value("NIMBREL_TEST_RELEASE_PUBLIC_KEY")) {
    settings.public_key_base64 = *std::move(key);
  }
  return settings;
}

void attach_test_hooks(runtime::Window& window) {
  if (const auto url = common::environment_value("NIMBREL_TEST_BUSY_URL")) {
    common::HttpClientOptions http = backend_settings().store.http;
    runtime::run_in_background([http, request = common::HttpRequest{.url = *url}] {
      auto client = common::get_http_client(http);
      if (!client) return;
      for (;;) {
        if (client->send(request)) busy_work_answered_flag.store(true);
      }
    });
  } else {
    busy_work_answered_flag.store(true);
  }
  const auto mode = common::environment_value("NIMBREL_TEST_FIRST_FRAME");
  if (!mode) return;
  const std::string_view wanted(*mode);
  if (wanted != "print" && wanted != "close") return;
  watch_first_frame(window, wanted == "close");
}

}  // namespace nimbrel::installer
