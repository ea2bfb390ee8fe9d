// download_binary of a 256 MB service archive from a local HTTPS release store,
// beside the curl command line fetching the same object in the same run.
// Prints MB/s of both and this process's peak memory (ru_maxrss).
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>

#include "nimbrel/common/download_binary.hpp"
#include "nimbrel/common/release_signature.hpp"
#include "nimbrel/test/s3_store.hpp"
#include "nimbrel/test/temp_dir.hpp"
#include "nimbrel/test/zip_files.hpp"

namespace {

constexpr std::uint64_t archive_entry_size = 256ull << 20;
constexpr const char* archive_key = "quorvane-nimbrel-service-1.0.0-windows.zip";

long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main() {
  using namespace nimbrel;
  test::TempDir objects;
  test::TempDir data;
  test::TempDir peer;

  auto key = common::generate_signing_key();
  if (!key) {
    std::fprintf(stderr, "key: %s\n", key.error().c_str());
    return 1;
  }
  const auto archive = objects / archive_key;
  test::write_large_zip(archive, "service.exe", archive_entry_size);
  if (auto signed_archive = common::sign_archive_file(archive, *key); !signed_archive) {
    std::fprintf(stderr, "sign: %s\n", signed_archive.error().c_str());
    return 1;
  }
  const double megabytes = static_cast<double>(std::filesystem::file_size(archive)) / 1e6;

  test::S3TestStore store(objects.path());
  const auto ca_file = test::TestPki::shared().ca_file();
  long rss_before = peak_rss_kib();

  // The peer: the same object with the curl command line.
  const std::string curl = "curl -sS --fail --cacert '" + ca_file.string() + "' -o '" +
                           (peer / "archive.zip").string() + "' '" + store.base_url() + "/" +
                           archive_key + "'";
  common::DownloadSettings settings;
  settings.data_dir = data.path();
  settings.store.base_url = store.base_url();
  settings.store.http.extra_root_pem = test::TestPki::shared().ca_pem();
  settings.public_key_base64 = common::encode_base64(key->public_key);

  // The machine is shared: alternate the two and keep each one's best round.
  constexpr int rounds = 5;
  double curl_seconds = 1e9;
  double ours_seconds = 1e9;
  double fetch_seconds = 1e9;
  // download_binary frees the replaced archive on a background thread after
  // it returns: each measurement starts once such leftover work is done, so
  // that no run pays for the one before.
  auto settle = [] { std::this_thread::sleep_for(std::chrono::milliseconds(700)); };
  for (int round = 0; round < rounds; ++round) {
    settle();
    auto curl_start = std::chrono::steady_clock::now();
    if (std::system(curl.c_str()) != 0) {
      std::fprintf(stderr, "curl failed\n");
      return 1;
    }
    curl_seconds = std::min(curl_seconds, seconds_since(curl_start));

    // The fetch alone, as download_binary makes it: its client, streamed to a file.
    settle();
    auto fetch_start = std::chrono::steady_clock::now();
    auto client = common::get_http_client(settings.store.http);
    std::FILE* file = std::fopen((peer / "fetched.zip").c_str(), "wb");
    if (!client || file == nullptr) return 1;
    common::HttpRequest request;
    request.url = store.base_url() + "/" + archive_key;
    request.max_body_bytes = common::kMaxArchiveBytes;
    auto fetched = client->send_streaming(
        request, [](const common::HttpResponseHead&) { return common::StreamControl::Continue; },
        [&](std::string_view chunk) {
          return std::fwrite(chunk.data(), 1, chunk.size(), file) == chunk.size()
                     ? common::StreamControl::Continue
                     : common::StreamControl::Stop;
        });
    std::fclose(file);
    if (!fetched) return 1;
    fetch_seconds = std::min(fetch_seconds, seconds_since(fetch_start));

    settle();
    auto ours_start = std::chrono::steady_clock::now();
    auto path = common::download_binary("windows", "nimbrel.exe", settings);
    ours_seconds = std::min(ours_seconds, seconds_since(ours_start));
    if (!path) {
      std::fprintf(stderr, "download_binary: %s\n", path.error().c_str());
      return 1;
    }
    if (std::filesystem::file_size(*path) != archive_entry_size) {
      std::fprintf(stderr, "download_binary: wrong size\n");
      return 1;
    }
  }

  double curl_rate = megabytes / curl_seconds;
  double ours_rate = megabytes / ours_seconds;
  std::printf("archive: %.1f MB (stored entry of %llu bytes)\n", megabytes,
              static_cast<unsigned long long>(archive_entry_size));
  std::printf("best of %d rounds each, alternating\n", rounds);
  std::printf("curl command line:  %8.1f MB/s  (%.2f s, download only)\n", curl_rate, curl_seconds);
  std::printf("our client, fetch:  %8.1f MB/s  (%.2f s, download only; ratio to curl %.2f)\n",
              megabytes / fetch_seconds, fetch_seconds, curl_seconds / fetch_seconds);
  std::printf("download_binary:    %8.1f MB/s  (%.2f s, download + signature check + extraction)\n",
              ours_rate, ours_seconds);
  std::printf("ratio ours/curl:    %8.2f  (target >= 0.90)\n", ours_rate / curl_rate);
  std::printf(
      "peak memory:        %8.1f MB  (before downloads %.1f MB; target < 64 MB; includes the "
      "in-process test server)\n",
      static_cast<double>(peak_rss_kib()) / 1024.0, static_cast<double>(rss_before) / 1024.0);
  return 0;
}
