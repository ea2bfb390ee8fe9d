#include "nimbrel/common/release_store.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "nimbrel/test/log_capture.hpp"
#include "nimbrel/test/raw_https_server.hpp"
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

  std::optional<LatestAsset> latest(const std::string& product = "service") {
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
  EXPECT_EQ(found->version, "1.10.0");
  EXPECT_EQ(found->asset, (StoreAsset{"quorvane-nimbrel-service-1.10.0-windows.zip",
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
      // A checksum lists after its archive and matches the platform too.
      {"a checksum beside the archive: the archive",
       {"quorvane-nimbrel-service-1.0.0-windows.zip",
        "quorvane-nimbrel-service-1.0.0-windows.zip.sha256"},
       "quorvane-nimbrel-service-1.0.0-windows.zip"},
      {"the archive's extension in capitals",
       {"quorvane-nimbrel-service-1.0.0-windows.ZIP",
        "quorvane-nimbrel-service-1.0.0-windows.ZIP.sig"},
       "quorvane-nimbrel-service-1.0.0-windows.ZIP"},
      {"no archive: the platform match, refused later when verified",
       {"quorvane-nimbrel-service-1.0.0-windows.tar.gz",
        "quorvane-nimbrel-service-1.0.0-windows.tar.gz.sha256"},
       "quorvane-nimbrel-service-1.0.0-windows.tar.gz.sha256"},
      // A number beyond 64 bits cannot be ranked: the release is passed by.
      {"a version too large to parse",
       {"quorvane-nimbrel-service-1.0.0-windows.zip",
        "quorvane-nimbrel-service-18446744073709551616.0.0-windows.zip"},
       "quorvane-nimbrel-service-1.0.0-windows.zip"},
      {"an archive for another platform does not count",
       {"quorvane-nimbrel-service-1.0.0-linux.zip", "quorvane-nimbrel-service-1.0.0-windows.exe"},
       "quorvane-nimbrel-service-1.0.0-windows.exe"},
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
      EXPECT_EQ((*result)->asset.name, *c.asset) << c.what;
    }
  }
}

TEST_F(ReleaseStore, OnlyReleasesNamedAsTheProductCount) {
  // All of these keys start with the service's prefix.
  publish("quorvane-nimbrel-service-1.0.0-windows.zip");
  publish("quorvane-nimbrel-service-builds/quorvane-nimbrel-service-1.1.0-windows.zip");
  publish("quorvane-nimbrel-service-x/quorvane-nimbrel-installer-9.0.0-windows.zip");
  publish("quorvane-nimbrel-services-2.0.0-windows.zip");
  publish("quorvane-nimbrel-service-extra-3.0.0-windows.zip");
  auto releases = get_releases("service", settings);
  ASSERT_TRUE(releases.has_value()) << releases.error().display();
  std::vector<std::string> versions;
  for (const StoreRelease& release : *releases) {
    EXPECT_EQ(release.name, "quorvane-nimbrel-service");
    versions.push_back(release.version);
  }
  EXPECT_EQ(versions, (std::vector<std::string>{"1.0.0", "1.1.0"}));
  auto found = latest();
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->asset.name, "quorvane-nimbrel-service-1.1.0-windows.zip");
}

TEST_F(ReleaseStore, EveryPageOfALongListingIsRead) {
  // 200 older keys list before the newest release.
  for (int i = 0; i < 200; ++i) {
    char suffix[8];
    std::snprintf(suffix, sizeof suffix, "%03d", i);
    publish("quorvane-nimbrel-service-1.0.0-windows-" + std::string(suffix) + ".zip");
  }
  publish("quorvane-nimbrel-service-9.0.0-windows.zip");
  auto found = latest();
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->version, "9.0.0");
  EXPECT_EQ(found->asset.name, "quorvane-nimbrel-service-9.0.0-windows.zip");

  auto releases = get_releases("service", settings);
  ASSERT_TRUE(releases.has_value()) << releases.error().display();
  ASSERT_EQ(releases->size(), 2u);
  EXPECT_EQ((*releases)[0].assets.size(), 200u);

  // Three pages of at most 100 keys, each after the first continuing where
  // the one before it ended.
  auto requests = store.requests();
  ASSERT_EQ(requests.size(), 6u);  // two listings
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(requests[i].path, "/");
    auto param = [&](const std::string& name) {
      auto found = requests[i].params.find(name);
      return found == requests[i].params.end() ? std::string("<none>") : found->second;
    };
    EXPECT_EQ(param("list-type"), "2");
    EXPECT_EQ(param("max-keys"), "100");
    EXPECT_EQ(param("prefix"), "quorvane-nimbrel-service");
    if (i == 0) {
      EXPECT_EQ(param("continuation-token"), "<none>");
    } else {
      EXPECT_TRUE(param("continuation-token").starts_with("+/")) << param("continuation-token");
    }
  }
}

TEST_F(ReleaseStore, TheTestStoreServesOnlyObjectsInItsFolder) {
  // A key that reached a file elsewhere would let a test pass on an object
  // no store holds.
  test::TempDir outside;
  std::ofstream(outside / "secret") << "secret";
  publish("quorvane-nimbrel-service-1.0.0-windows.zip");
  const std::string port = store.base_url().substr(store.base_url().rfind(':') + 1);
  httplib::SSLClient client("127.0.0.1", std::stoi(port));
  client.set_ca_cert_path(test::TestPki::shared().ca_file().string());
  client.enable_server_certificate_verification(true);
  struct Case {
    std::string path;
    int status;
  };
  const std::vector<Case> cases = {
      {"/quorvane-nimbrel-service-1.0.0-windows.zip", 200},
      {"/" + (outside / "secret").string(), 404},  // an absolute path as the key
      {"/../" + outside.path().filename().string() + "/secret", 404},
      {"/%2E%2E/" + outside.path().filename().string() + "/secret", 404},
  };
  for (const Case& c : cases) {
    auto answer = client.Get(c.path);
    ASSERT_TRUE(answer) << c.path;
    EXPECT_EQ(answer->status, c.status) << c.path;
  }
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
      // A store that always has another page.
      {{200, test::listing_xml({"quorvane-nimbrel-service-1.0.0-windows.zip"}, "", true, "again")},
       "Failed to get releases: ReleaseError: S3 listing goes on past 3 pages of 100 keys"},
      {{200, test::listing_xml({}, "", true, "")},
       "Failed to get releases: ReleaseError: S3 listing is truncated but names no continuation "
       "token"},
  };
  settings.max_listing_bytes = 4096;
  settings.max_listing_pages = 3;
  for (const Case& c : cases) {
    store.answer_listings_with(c.answer);
    const std::size_t requests_before = store.requests().size();
    auto result = get_latest_release_asset("service", "windows", settings);
    ASSERT_FALSE(result.has_value()) << c.error;
    EXPECT_EQ(result.error(), c.error);
    EXPECT_LE(store.requests().size() - requests_before, 3u) << c.error;
  }
}

TEST_F(ReleaseStore, TheListingStopsPastTenThousandKeysInAll) {
  // A store that ignores max-keys: two pages, the second holding the newest
  // release among filler keys.
  const auto page_of = [](std::size_t count, const std::string& first, std::size_t from) {
    std::vector<std::string> keys;
    if (!first.empty()) keys.push_back(first);
    for (std::size_t i = from; keys.size() < count; ++i) {
      keys.push_back("quorvane-nimbrel-service-1.0.0-windows-" + std::to_string(i) + ".zip");
    }
    return keys;
  };
  struct Case {
    std::size_t second_page;
    std::string error;  // none: the listing is read whole
  };
  const std::vector<Case> cases = {
      {5000, ""},
      {5001, "Failed to get releases: ReleaseError: S3 listing goes on past 10000 keys"},
  };
  for (const Case& c : cases) {
    int listings = 0;
    test::RawReleaseStore raw(
        {}, [](test::RawExchange&, const std::string&) {},
        [&](test::RawExchange& exchange, const std::string&) {
          ++listings;
          const bool first =
              exchange.request().target.find("continuation-token=") == std::string::npos;
          const std::string xml = first ? test::listing_xml(page_of(5000, "", 0), "", true, "p2")
                                        : test::listing_xml(page_of(c.second_page,
                                                                    "quorvane-nimbrel-service-"
                                                                    "2.0.0-windows.zip",
                                                                    5000));
          exchange.send(test::http_answer(xml, "Content-Type: application/xml\r\n"));
        });
    settings.base_url = raw.base_url();
    settings.max_listing_bytes = 8 << 20;
    auto result = get_latest_release_asset("service", "windows", settings);
    EXPECT_EQ(listings, 2) << c.second_page;
    if (c.error.empty()) {
      ASSERT_TRUE(result.has_value()) << result.error();
      ASSERT_TRUE(result->has_value());
      EXPECT_EQ((*result)->version, "2.0.0");
    } else {
      ASSERT_FALSE(result.has_value()) << c.second_page;
      EXPECT_EQ(result.error(), c.error);
    }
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
