// Grouping the keys of the longest listing the installer reads (10,000 keys)
// into releases, beside a peer that finds each key's release by scanning the
// releases gathered so far and puts each asset at the front of its release's
// list: time in proportion to the square of the keys.
//
//   listing_bench [rounds]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "nimbrel/common/release_listing.hpp"
#include "nimbrel/common/release_store.hpp"

namespace {

using nimbrel::common::StoreAsset;
using nimbrel::common::StoreRelease;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kBase = "https://quorvane-nimbrel.s3.us-west-2.amazonaws.com";

// The peer: the same grouping, each key's release found by a scan.
std::vector<StoreRelease> scanning_merge(const std::vector<std::string>& keys,
                                         std::string_view base_url) {
  std::vector<StoreRelease> releases;
  for (const std::string& key : keys) {
    auto parsed = nimbrel::common::parse_release_key(key);
    if (!parsed) continue;
    StoreAsset asset{std::string(nimbrel::common::key_file_name(key)),
                     nimbrel::common::object_url(base_url, key)};
    auto same = std::ranges::find_if(releases, [&](const StoreRelease& release) {
      return release.name == parsed->name && release.version == parsed->version;
    });
    if (same == releases.end()) {
      releases.push_back(StoreRelease{parsed->name, parsed->version, {std::move(asset)}});
    } else {
      same->assets.insert(same->assets.begin(), std::move(asset));
    }
  }
  return releases;
}

struct Listing {
  const char* what;
  std::vector<std::string> keys;
};

std::vector<Listing> listings(std::size_t count) {
  std::vector<Listing> all;
  Listing distinct{"every key its own release", {}};
  Listing one{"every key in one release", {}};
  Listing fours{"releases of 4 keys", {}};
  for (std::size_t i = 0; i < count; ++i) {
    distinct.keys.push_back("quorvane-nimbrel-service-" + std::to_string(i / 100) + "." +
                            std::to_string(i % 100) + ".0-windows.zip");
    one.keys.push_back("builds/quorvane-nimbrel-service-1.0.0-windows-" + std::to_string(i) +
                       ".zip");
    fours.keys.push_back("quorvane-nimbrel-service-1." + std::to_string(i / 4) + ".0-" +
                         std::to_string(i % 4) + ".zip");
  }
  all.push_back(std::move(distinct));
  all.push_back(std::move(one));
  all.push_back(std::move(fours));
  return all;
}

// The best and the median round, in milliseconds.
std::pair<double, double> measure(int rounds, const std::function<std::size_t()>& run) {
  std::vector<double> times;
  std::size_t sink = 0;
  for (int round = 0; round < rounds; ++round) {
    const auto start = Clock::now();
    sink += run();
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  if (sink == 0) std::puts("");  // keeps the work from being optimised away
  std::ranges::sort(times);
  return {times.front(), times[times.size() / 2]};
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const std::size_t count = nimbrel::common::kReleaseListingMaxKeysInAll;
  std::printf("Grouping %zu listed keys into releases, best and median of %d rounds (ms)\n\n",
              count, rounds);
  std::printf("%-28s %20s %20s %9s\n", "listing", "merge_release_keys", "scanning merge", "ratio");
  int status = 0;
  for (const Listing& listing : listings(count)) {
    if (nimbrel::common::merge_release_keys(listing.keys, kBase) !=
        scanning_merge(listing.keys, kBase)) {
      std::printf("%-28s the two merges disagree\n", listing.what);
      status = 1;
      continue;
    }
    auto ours = measure(
        rounds, [&] { return nimbrel::common::merge_release_keys(listing.keys, kBase).size(); });
    auto peer = measure(rounds, [&] { return scanning_merge(listing.keys, kBase).size(); });
    std::printf("%-28s %9.2f %9.2f  %9.2f %9.2f %8.0fx\n", listing.what, ours.first, ours.second,
                peer.first, peer.second, peer.second / ours.second);
  }
  return status;
}
