#include "nimbrel/common/release_store.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "nimbrel/test/log_capture.hpp"
#include "nimbrel/test/s3_store.hpp"
#include "nimbrel/test/temp_dir.hpp"

namespace nimbrel::common {
namespace {

class ReleaseStore : public ::testing::Test {
 protected:
  ReleaseStore() : store(objects.path()) {
    settings.base_url = store.base_url();
    settings.http.extra_root_pem = test::TestPki::shared().ca_pem();
  }

  void publish(const std::string& key, const std::string& content = "zip") {
    auto path = objects / key;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
  }

  std::optional<std::pair<StoreAsset, std::string>> latest(const std::string& product = "service") {
    auto result = get_latest_release_asset(product, "windows", settings);
    EXPECT_TRUE(result.has_value()) << (result ? "" : result.error());
    return result.value_or(std::nullopt);
  }

  std::string url(const std::string& key) const { return store.base_url() + "/" + key; }

  test::TempDir objects;
  test::S3TestStore store;
  ReleaseStoreSettings settings;
};

TEST_F(ReleaseStore, ListsOneProductWithoutTheDefaultHeaders) {
  publish("quorvane-nimbrel-service-1.0.0-windows.zip");
  publish("quorvane-nimbrel-installer-1.5.0-windows.zip");
  publish("quorvane-nimbrel-service-1.0.0-linux.tar.gz");
  auto releases = get_releases("service", settings);
  ASSERT_TRUE(releases.has_value()) << releases.error().display();
  ASSERT_EQ(releases->size(), 1u);
  EXPECT_EQ((*releases)[0].name, "quorvane-nimbrel-service");
  EXPECT_EQ((*releases)[0].assets.size(), 2u);

  auto requests = store.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/");
  EXPECT_EQ(requests[0].params,
            (std::multimap<std::string, std::string>{
                {"list-type", "2"}, {"max-keys", "100"}, {"prefix", "quorvane-nimbrel-service"}}));
  EXPECT_NE(requests[0].header("User-Agent"), "Quorvane Nimbrel");
  EXPECT_FALSE(requests[0].header("User-Agent").empty());
}

TEST_F(ReleaseStore, LatestAssetComparesVersionsNumerically) {
  // Key order lists 1.10.0 first.
  publish("quorvane-nimbrel-service-1.9.0-windows.zip");
  publish("quorvane-nimbrel-service-1.10.0-windows.zip");
  test::LogCapture log;
  auto found = latest();
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->second, "1.10.0");
  EXPECT_EQ(found->first, (StoreAsset{"quorvane-nimbrel-service-1.10.0-windows.zip",
                                      url("quorvane-nimbrel-service-1.10.0-windows.zip")}));
  EXPECT_TRUE(log.contains("Latest version found to be 1.10.0"));
}

TEST_F(ReleaseStore, LatestAssetChoiceFollowsPlatformAndListingOrder) {
  struct Case {
    std::string what;
    std::vector<std::string> keys;
    std::optional<std::string> asset;  // nothing: the empty result
  };
  const std::vector<Case> cases = {
      {"empty store", {}, std::nullopt},
      {"newest release has no windows asset",
       {"quorvane-nimbrel-service-1.0.0-windows.zip", "quorvane-nimbrel-service-2.0.0-linux.zip"},
       std::nullopt},
      {"two windows keys: the later listed",
       {"quorvane-nimbrel-service-1.0.0-windows-a.zip",
        "quorvane-nimbrel-service-1.0.0-windows-b.zip"},
       "quorvane-nimbrel-service-1.0.0-windows-b.zip"},
      {"x86_64 alone does not count", {"quorvane-nimbrel-service-1.0.0-x86_64.zip"}, std::nullopt},
  };
  for (const Case& c : cases) {
    test::TempDir dir;
    test::S3TestStore local(dir.path());
    settings.base_url = local.base_url();
    for (const std::string& key : c.keys) {
      std::filesystem::create_directories((dir / key).parent_path());
      std::ofstream(dir / key) << "zip";
    }
    auto result = get_latest_release_asset("service", "windows", settings);
    ASSERT_TRUE(result.has_value()) << c.what;
    if (!c.asset) {
      EXPECT_FALSE(result->has_value()) << c.what;
    } else {
      ASSERT_TRUE(result->has_value()) << c.what;
      EXPECT_EQ((*result)->first.name, *c.asset) << c.what;
    }
  }
}

TEST_F(ReleaseStore, EqualVersionsUnderTwoPrefixesTakeTheLastListed) {
  publish("quorvane-nimbrel-service-1.0.0-windows.zip");
  publish("quorvane-nimbrel-services-1.0.0-windows.zip");  // another name, same version
  auto found = latest();
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->first.name, "quorvane-nimbrel-services-1.0.0-windows.zip");
}

TEST_F(ReleaseStore, KeysPastTheFirstHundredAreNotSeen) {
  for (int i = 0; i < 100; ++i) {
    char suffix[8];
    std::snprintf(suffix, sizeof suffix, "%03d", i);
    publish("quorvane-nimbrel-service-1.0.0-windows-" + std::string(suffix) + ".zip");
  }
  publish("quorvane-nimbrel-service-9.0.0-windows.zip");  // 101st in key order
  auto found = latest();
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->second, "1.0.0");
}

TEST_F(ReleaseStore, ListingFailuresGiveTheClientsText) {
  const std::string listing =
      "\"" + store.base_url() + "/?list-type=2&max-keys=100&prefix=quorvane-nimbrel-service\"";
  struct Case {
    test::CannedAnswer answer;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{403, "<Error><Code>AccessDenied</Code></Error>"},
       "Failed to get releases: NetworkError: S3 API request failed with status: 403 - for: " +
           listing},
      {{500, ""},
       "Failed to get releases: NetworkError: S3 API request failed with status: 500 - for: " +
           listing},
      {{200, "<ListBucketResult><Contents>"},
       "Failed to get releases: ReleaseError: Failed when parsing S3 XML response at position 27: "
       "Start-end tags mismatch"},
      {{200, "<ListBucketResult>" + std::string(10000, ' ') + "</ListBucketResult>"},
       "Failed to get releases: ReleaseError: S3 XML response is larger than 4096 bytes"},
  };
  settings.max_listing_bytes = 4096;
  for (const Case& c : cases) {
    store.answer_listings_with(c.answer);
    auto result = get_latest_release_asset("service", "windows", settings);
    ASSERT_FALSE(result.has_value()) << c.error;
    EXPECT_EQ(result.error(), c.error);
  }
}

TEST_F(ReleaseStore, AnUntrustedStoreIsAnHttpError) {
  settings.http.extra_root_pem.clear();
  auto releases = get_releases("service", settings);
  ASSERT_FALSE(releases.has_value());
  EXPECT_EQ(releases.error().kind, ReleaseError::Kind::Http);
  EXPECT_TRUE(releases.error().display().starts_with("HttpError: ")) << releases.error().display();
}

}  // namespace
}  // namespace nimbrel::common
