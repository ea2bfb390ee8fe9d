#include "nimbrel/common/release_listing.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nimbrel/test/log_capture.hpp"
#include "nimbrel/test/s3_store.hpp"

namespace nimbrel::common {
namespace {

TEST(ReleaseKey, NameAndVersionFollowThePattern) {
  struct Case {
    std::string key;
    std::optional<ReleaseKey> expected;
  };
  const std::vector<Case> cases = {
      {"quorvane-nimbrel-service-1.4.0-windows.zip",
       ReleaseKey{"quorvane-nimbrel-service", "1.4.0"}},
      {"quorvane-nimbrel-installer-v1.2.4-windows.zip",
       ReleaseKey{"quorvane-nimbrel-installer", "1.2.4"}},
      {"quorvane-nimbrel-installer-V1.2.4-windows.zip",
       ReleaseKey{"quorvane-nimbrel-installer", "1.2.4"}},
      {"releases/2025/quorvane-nimbrel-service-10.20.30-x",
       ReleaseKey{"quorvane-nimbrel-service", "10.20.30"}},
      // The name is greedy: the last version group wins.
      {"app-1.0.0-app-2.0.0-windows.zip", ReleaseKey{"app-1.0.0-app", "2.0.0"}},
      // Only the file name counts: it is what the archive's signature binds.
      {"folder/app-1.2.3-x/readme", std::nullopt},
      {"a/-1.2.3-x", std::nullopt},
      {"quorvane-nimbrel-service-9.9.9-x/quorvane-nimbrel-service-1.0.0-windows.zip",
       ReleaseKey{"quorvane-nimbrel-service", "1.0.0"}},
      {"quorvane-nimbrel-service-1.4.0-", std::nullopt},  // nothing after the version
      {"quorvane-nimbrel-service-1.4-windows.zip", std::nullopt},
      {"quorvane-nimbrel-service-1.4.0.zip", std::nullopt},
      {"-1.4.0-windows.zip", std::nullopt},  // no name
      {"quorvane-nimbrel-service-vv1.4.0-x", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_release_key(c.key), c.expected) << c.key;
  }
}

TEST(ReleaseKey, KeysThatAreNotOneLineOfPlainTextAreNoReleases) {
  // A reader of the first line would see another release than the file's
  // signed name says.
  const std::string signed_old = "/quorvane-nimbrel-installer-1.0.0-windows.zip";
  const std::vector<std::string> breaks = {
      "\n",           "\r", "\t", std::string(1, '\0'), "\x01", "\x1b", "\x1f", "\x7f",
      "\xc2\x85",      // NEL
      "\xe2\x80\xa8",  // line separator
      "\xe2\x80\xa9",  // paragraph separator
  };
  for (const std::string& line_break : breaks) {
    const std::string claimed = "quorvane-nimbrel-installer-9.9.9-windows" + line_break;
    EXPECT_EQ(parse_release_key(claimed + signed_old), std::nullopt)
        << testing::PrintToString(claimed);
    EXPECT_EQ(parse_release_key("quorvane-nimbrel-installer-1.0.0-windows" + line_break + ".zip"),
              std::nullopt)
        << testing::PrintToString(line_break);
  }
  // Characters beside those are plain text.
  for (const char* plain : {"\xc2\xa0", "\xe2\x80\xaa", "\xc3\xa9", " "}) {
    EXPECT_EQ(parse_release_key("quorvane-nimbrel-installer-1.0.0-windows" + std::string(plain)),
              (ReleaseKey{"quorvane-nimbrel-installer", "1.0.0"}))
        << testing::PrintToString(plain);
  }
}

TEST(ReleaseKey, LongHostileKeysAreHandledQuickly) {
  // Many folders and near-misses: a backtracking matcher would take
  // exponential time here.
  std::string key;
  for (int i = 0; i < 2000; ++i) key += "a-1.2/";
  EXPECT_EQ(parse_release_key(key), std::nullopt);
  EXPECT_EQ(parse_release_key(key + "x-1.2.3-y"), (ReleaseKey{"x", "1.2.3"}));
}

TEST(ListingXml, KeysOfContentsInOrder) {
  std::vector<std::string> keys = {"b-1.0.0-x", "a & <c>-1.0.0-x",
                                   "quorvane-nimbrel-installer-1.0.0-x"};
  auto parsed = parse_listing_keys(test::listing_xml(keys));
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  EXPECT_EQ(*parsed, keys);

  auto empty = parse_listing_keys(test::listing_xml({}));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

TEST(ListingXml, APageSaysWhetherAndWhereTheListingGoesOn) {
  struct Case {
    std::string what;
    std::string xml;
    ListingPage expected;
  };
  const std::vector<Case> cases = {
      {"last page", test::listing_xml({"a-1.0.0-x"}), {{"a-1.0.0-x"}, false, ""}},
      {"truncated",
       test::listing_xml({"a-1.0.0-x"}, "a", true, "1ue/+Gcx=="),
       {{"a-1.0.0-x"}, true, "1ue/+Gcx=="}},
      {"truncated without a token", test::listing_xml({}, "", true, ""), {{}, true, ""}},
      {"only \"true\" continues",
       "<ListBucketResult><IsTruncated>yes</IsTruncated><NextContinuationToken>t"
       "</NextContinuationToken></ListBucketResult>",
       {{}, false, "t"}},
  };
  for (const Case& c : cases) {
    auto page = parse_listing_page(c.xml);
    ASSERT_TRUE(page.has_value()) << c.what << ": " << page.error();
    EXPECT_EQ(*page, c.expected) << c.what;
  }
}

TEST(ListingXml, UnreadableAnswersGiveThePositionAndCause) {
  struct Case {
    std::string xml;
    std::string expected_start;
  };
  const std::vector<Case> cases = {
      {"<ListBucketResult><Contents><Key>a</Key></Contents>",
       "Failed when parsing S3 XML response at position 50: Start-end tags mismatch"},
      {"", "Failed when parsing S3 XML response at position 0: "},
      {"not xml at all",
       "Failed when parsing S3 XML response at position 14: No document element found"},
      {"<Error><Code>AccessDenied</Code></Error>",
       "Failed when parsing S3 XML response at position 0: expected a ListBucketResult element"},
  };
  for (const Case& c : cases) {
    auto parsed = parse_listing_keys(c.xml);
    ASSERT_FALSE(parsed.has_value()) << c.xml;
    EXPECT_TRUE(parsed.error().starts_with(c.expected_start)) << parsed.error();
  }
}

TEST(ListingXml, EntitiesAreNeverExpanded) {
  // An external entity would read a local file, nested ones would blow up.
  const std::string xml =
      "<?xml version=\"1.0\"?>"
      "<!DOCTYPE r [<!ENTITY xxe SYSTEM \"file:///etc/passwd\">"
      "<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">"
      "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\">]>"
      "<ListBucketResult><Contents><Key>&xxe;</Key></Contents>"
      "<Contents><Key>&c;</Key></Contents><Contents><Key>x&amp;y</Key></Contents></"
      "ListBucketResult>";
  auto parsed = parse_listing_keys(xml);
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  ASSERT_EQ(parsed->size(), 3u);
  EXPECT_EQ((*parsed)[0].find("root:"), std::string::npos);
  EXPECT_LE((*parsed)[1].size(), 10u);
  EXPECT_EQ((*parsed)[2], "x&y");
}

TEST(ListingXml, DeeplyNestedInputDoesNotCrash) {
  std::string xml = "<ListBucketResult>";
  for (int i = 0; i < 200000; ++i) xml += "<Contents>";
  for (int i = 0; i < 200000; ++i) xml += "</Contents>";
  xml += "<Contents><Key>k-1.0.0-x</Key></Contents></ListBucketResult>";
  auto parsed = parse_listing_keys(xml);
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  EXPECT_EQ(parsed->back(), "k-1.0.0-x");
}

TEST(MergeReleases, KeysOfOneReleaseShareItLatestFirst) {
  const std::string base = "https://store.test";
  auto releases = merge_release_keys(
      {
          "quorvane-nimbrel-service-1.10.0-windows.zip",
          "notes.txt",  // not a release key
          "quorvane-nimbrel-service-1.9.0-windows.zip",
          "x/quorvane-nimbrel-service-1.10.0-windows-x86_64.zip",
          "quorvane-nimbrel-service-v1.9.0-linux.tar.gz",
      },
      base);
  ASSERT_EQ(releases.size(), 2u);
  EXPECT_EQ(releases[0].version, "1.10.0");  // listing order, not sorted
  EXPECT_EQ(releases[1].version, "1.9.0");
  ASSERT_EQ(releases[0].assets.size(), 2u);
  EXPECT_EQ(
      releases[0].assets[0],
      (StoreAsset{"quorvane-nimbrel-service-1.10.0-windows-x86_64.zip",
                  "https://store.test/x/quorvane-nimbrel-service-1.10.0-windows-x86_64.zip"}));
  EXPECT_EQ(releases[0].assets[1].name, "quorvane-nimbrel-service-1.10.0-windows.zip");
  EXPECT_EQ(releases[1].assets[0].name, "quorvane-nimbrel-service-v1.9.0-linux.tar.gz");
}

TEST(MergeReleases, SkippedKeysAreLoggedAtDebug) {
  test::LogCapture log;
  const std::string planted =
      "quorvane-nimbrel-installer-9.9.9-windows\n/quorvane-nimbrel-installer-1.0.0-windows.zip";
  auto releases = merge_release_keys({planted, "notes.txt", "quorvane-nimbrel-installer-2.0.0-x"},
                                     "https://store.test");
  ASSERT_EQ(releases.size(), 1u);
  EXPECT_EQ(releases[0].version, "2.0.0");

  std::vector<std::pair<std::string, std::string>> skipped;
  for (const auto& event : log.events()) {
    if (event.level == log::Level::Debug && event.target == "nimbrel_common") {
      skipped.emplace_back(event.message, event.field("key"));
    }
  }
  EXPECT_EQ(skipped,
            (std::vector<std::pair<std::string, std::string>>{
                {"Skipping an object key that holds a control character or line break", planted},
                {"Skipping an object key that names no release", "notes.txt"}}));
}

TEST(ObjectUrl, KeysWithOddCharactersStillNameTheirObject) {
  struct Case {
    std::string base;
    std::string key;
    std::string url;
  };
  const std::vector<Case> cases = {
      {"https://s.test", "a/b-1.0.0-x.zip", "https://s.test/a/b-1.0.0-x.zip"},
      {"https://s.test/", "b-1.0.0-x.zip", "https://s.test/b-1.0.0-x.zip"},
      {"https://s.test", "b c#?%-1.0.0-x", "https://s.test/b%20c%23%3F%25-1.0.0-x"},
      {"https://s.test", "\xc3\xa9-1.0.0-x", "https://s.test/%C3%A9-1.0.0-x"},
      {"https://s.test", "../b-1.0.0-x", "https://s.test/../b-1.0.0-x"},
  };
  for (const Case& c : cases) EXPECT_EQ(object_url(c.base, c.key), c.url) << c.key;
}

}  // namespace
}  // namespace nimbrel::common
