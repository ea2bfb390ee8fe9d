// download_binary of a 256 MB service archive from a local HTTPS release store,
// beside the curl command line fetching the same object in the same run, once
// with the executable stored in the archive and once deflated. Prints MB/s of
// each, the ratios to curl and this process's peak memory (ru_maxrss).
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "nimbrel/common/download_binary.hpp"
#include "nimbrel/common/release_signature.hpp"
#include "nimbrel/test/s3_store.hpp"
#include "nimbrel/test/temp_dir.hpp"
#include "nimbrel/test/zip_files.hpp"

namespace {

using namespace nimbrel;

constexpr std::uint64_t kEntrySize = 256ull << 20;
constexpr const char* kArchiveKey = "quorvane-nimbrel-service-1.0.0-windows.zip";
constexpr int kRounds = 5;

long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::ranges::sort(values);
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// One archive in its own store, and the seconds each way of fetching it took
// per round.
struct Variant {
  Variant(const char* name, test::LargeEntry kind) : name(name), kind(kind) {}

  const char* name;
  test::LargeEntry kind;
  test::TempDir objects;
  std::unique_ptr<test::S3TestStore> store;
  double megabytes = 0;
  std::string curl_command;
  std::vector<double> curl_seconds, fetch_seconds, ours_seconds;
};

// A way's figure: its best round (the one least disturbed by whatever else
// the machine did), and beside curl's, the median of the rounds' own ratios,
// each taken between measurements made a moment apart.
struct Figure {
  const char* label;
  const std::vector<double>* seconds;
  const char* what;
  bool compared_to_curl;
  bool unpacks;
};

void print_figure(const Variant& variant, const Figure& figure) {
  const std::vector<double>& seconds = *figure.seconds;
  const double best = std::ranges::min(seconds);
  std::printf("  %-19s %8.1f MB/s  (%.2f s, %s", figure.label, variant.megabytes / best, best,
              figure.what);
  if (figure.compared_to_curl) {
    std::vector<double> ratios;
    for (std::size_t i = 0; i < seconds.size(); ++i) {
      ratios.push_back(variant.curl_seconds[i] / seconds[i]);
    }
    std::printf("; ratio to curl %.2f, median of rounds %.2f",
                std::ranges::min(variant.curl_seconds) / best, median(ratios));
  }
  if (figure.unpacks) {
    std::printf("; service.exe at %.1f MB/s", static_cast<double>(kEntrySize) / 1e6 / best);
  }
  std::printf(")\n");
}

}  // namespace

int main() {
  test::TempDir data;
  test::TempDir peer;

  auto key = common::generate_signing_key();
  if (!key) {
    std::fprintf(stderr, "key: %s\n", key.error().c_str());
    return 1;
  }
  const auto ca_file = test::TestPki::shared().ca_file();

  std::array<Variant, 2> variants{
      {{"stored entry", test::LargeEntry::Stored}, {"deflated entry", test::LargeEntry::Deflated}}};
  for (Variant& variant : variants) {
    const auto archive = variant.objects / kArchiveKey;
    test::write_large_zip(archive, "service.exe", kEntrySize, variant.kind);
    if (auto signed_archive = common::sign_archive_file(archive, *key); !signed_archive) {
      std::fprintf(stderr, "sign: %s\n", signed_archive.error().c_str());
      return 1;
    }
    variant.megabytes = static_cast<double>(std::filesystem::file_size(archive)) / 1e6;
    variant.store = std::make_unique<test::S3TestStore>(variant.objects.path());
    // The peer: the same object with the curl command line.
    variant.curl_command = "curl -sS --fail --cacert '" + ca_file.string() + "' -o '" +
                           (peer / "archive.zip").string() + "' '" + variant.store->base_url() +
                           "/" + kArchiveKey + "'";
  }
  const long rss_before = peak_rss_kib();

  // Replacing a file of 256 MB frees its blocks, which takes tens of
  // milliseconds: download_binary does it on a background thread after it
  // returns, and curl and the plain fetch would do it inside their time when
  // they open last round's file. Each measurement starts once such work is
  // done, so that no way pays for the one before.
  auto settle = [&] {
    std::filesystem::remove(peer / "archive.zip");
    std::filesystem::remove(peer / "fetched.zip");
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
  };
  // The machine is shared: the ways alternate within each round.
  for (int round = 0; round < kRounds; ++round) {
    for (Variant& variant : variants) {
      common::DownloadSettings settings;
      settings.data_dir = data.path();
      settings.store.base_url = variant.store->base_url();
      settings.store.http.extra_root_pem = test::TestPki::shared().ca_pem();
      settings.public_key_base64 = common::encode_base64(key->public_key);

      settle();
      auto curl_start = std::chrono::steady_clock::now();
      if (std::system(variant.curl_command.c_str()) != 0) {
        std::fprintf(stderr, "curl failed\n");
        return 1;
      }
      variant.curl_seconds.push_back(seconds_since(curl_start));

      // The fetch alone, as download_binary makes it: its client, streamed to a file.
      settle();
      auto fetch_start = std::chrono::steady_clock::now();
      auto client = common::get_http_client(settings.store.http);
      std::FILE* file = std::fopen((peer / "fetched.zip").c_str(), "wb");
      if (!client || file == nullptr) return 1;
      common::HttpRequest request;
      request.url = variant.store->base_url() + "/" + kArchiveKey;
      request.max_body_bytes = common::kMaxArchiveBytes;
      auto fetched = client->send_streaming(
          request, [](const common::HttpResponseHead&) { return common::StreamControl::Continue; },
          [&](std::string_view chunk) {
            return std::fwrite(chunk.data(), 1, chunk.size(), file) == chunk.size()
                       ? common::StreamControl::Continue
                       : common::StreamControl::Stop;
          });
      std::fclose(file);
      if (!fetched) {
        std::fprintf(stderr, "fetch: %s\n", fetched.error().text.c_str());
        return 1;
      }
      variant.fetch_seconds.push_back(seconds_since(fetch_start));

      settle();
      auto ours_start = std::chrono::steady_clock::now();
      auto path = common::download_binary("windows", "nimbrel.exe", settings);
      variant.ours_seconds.push_back(seconds_since(ours_start));
      if (!path) {
        std::fprintf(stderr, "download_binary: %s\n", path.error().c_str());
        return 1;
      }
      if (std::filesystem::file_size(*path) != kEntrySize) {
        std::fprintf(stderr, "download_binary: wrong size\n");
        return 1;
      }
    }
  }

  std::printf("%d rounds, the ways alternating; MB/s of the archive's bytes in the best round\n",
              kRounds);
  for (const Variant& variant : variants) {
    std::printf("%s: archive %.1f MB, service.exe %.1f MB\n", variant.name, variant.megabytes,
                static_cast<double>(kEntrySize) / 1e6);
    print_figure(variant,
                 {"curl command line:", &variant.curl_seconds, "download only", false, false});
    print_figure(variant,
                 {"our client, fetch:", &variant.fetch_seconds, "download only", true, false});
    print_figure(variant, {"download_binary:", &variant.ours_seconds,
                           "download + signature check + extraction", true, true});
  }
  std::printf("target: download_binary of the stored entry at least 0.95 of curl\n");
  std::printf(
      "peak memory:        %8.1f MB  (before downloads %.1f MB; target < 64 MB; includes the "
      "in-process test servers)\n",
      static_cast<double>(peak_rss_kib()) / 1024.0, static_cast<double>(rss_before) / 1024.0);
  return 0;
}
