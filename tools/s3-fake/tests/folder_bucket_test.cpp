// A folder's listing and its objects as the bucket answers them.
#include "nimbrel/s3_fake/folder_bucket.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <pugixml.hpp>
#include <string>
#include <vector>

#include "nimbrel/test/files.hpp"
#include "nimbrel/test/temp_dir.hpp"

namespace nimbrel::s3_fake {
namespace {

// Fields are kept as the XML text, so size compares as a string such as "5".
struct ListedObject {
  std::string key;
  std::string last_modified;
  std::string size;
  bool operator==(const ListedObject&) const = default;
};

struct Listing {
  int status = 0;
  std::string truncated;
  std::string next_token;
  std::vector<ListedObject> objects;
};

// Lists with no ETag function, so ETag is never checked. child_value gives "" for a missing
// element, so an error document parses to empty fields while its status is kept.
Listing list(const std::filesystem::path& root, const QueryParams& params) {
  const Answer answer = list_objects(params, objects_under(root));
  Listing listing{.status = answer.status, .truncated = {}, .next_token = {}, .objects = {}};
  pugi::xml_document document;
  EXPECT_TRUE(document.load_string(answer.xml.c_str())) << answer.xml;
  const auto result = document.child("ListBucketResult");
  listing.truncated = result.child_value("IsTruncated");
  listing.next_token = result.child_value("NextContinuationToken");
  for (auto contents : result.children("Contents")) {
    listing.objects.push_back({contents.child_value("Key"), contents.child_value("LastModified"),
                               contents.child_value("Size")});
  }
  return listing;
}

// With two files present, max-keys 0 still gives an empty, untruncated page with no
// NextContinuationToken element.
TEST(FolderBucket, AskingForNoKeysEndsTheListing) {
  test::TempDir root;
  test::write_file(root / "a", "1");
  test::write_file(root / "b", "2");
  // There is no last key to continue after, so no page can follow.
  const Listing none = list(root.path(), {{"list-type", "2"}, {"max-keys", "0"}});
  EXPECT_EQ(none.status, 200);
  EXPECT_TRUE(none.objects.empty());
  EXPECT_EQ(none.truncated, "false");
  EXPECT_EQ(none.next_token, "");
}

TEST(FolderBucket, ListsEachFilesSizeAndTimeOfLastChangeInUtc) {
  using namespace std::chrono;
  struct Case {
    std::string key;
    std::string content;
    sys_seconds changed;
    std::string listed;
  };
  // The keys are already in byte order, so `expected` matches the listing's order. The empty file
  // checks size "0", the first case a zero time, and the nested key its "/" separator.
  const std::vector<Case> cases = {
      {"a-epoch", "", sys_seconds{}, "1970-01-01T00:00:00.000Z"},
      {"b-leap-day", "12345", sys_days{2024y / February / 29} + 23h + 59min + 58s,
       "2024-02-29T23:59:58.000Z"},
      {"c/nested", "xy", sys_days{2025y / January / 31} + 10h + 7min + 3s,
       "2025-01-31T10:07:03.000Z"},
  };
  test::TempDir root;
  std::vector<ListedObject> expected;
  for (const Case& c : cases) {
    std::filesystem::create_directories((root / c.key).parent_path());
    test::write_file(root / c.key, c.content);
    // The time is set after writing, since writing updates it.
    std::filesystem::last_write_time(root / c.key, file_clock::from_sys(c.changed));
    expected.push_back({c.key, c.listed, std::to_string(c.content.size())});
  }
  const Listing listing = list(root.path(), {{"list-type", "2"}});
  EXPECT_EQ(listing.status, 200);
  EXPECT_EQ(listing.objects, expected);
}

TEST(FolderBucket, KeysNeverNameAFileOutsideTheFolder) {
  test::TempDir outside;
  test::write_file(outside / "secret", "s");
  test::TempDir root;
  std::filesystem::create_directories(root / "a");
  test::write_file(root / "a" / "b.zip", "z");
  struct Case {
    std::string key;
    bool found;
  };
  // Each refusal comes from a different check. "a" is a folder, "" is empty and "a//b.zip" has an
  // empty segment. The "." and ".." cases, including the "../" key, are named segments. The
  // absolute path starts with an empty segment on POSIX or a root on Windows. The last two hold a
  // backslash and a NUL.
  std::vector<Case> cases = {
      {"a/b.zip", true},
      {"a", false},  // a folder is no object
      {"", false},
      {"a//b.zip", false},
      {"a/./b.zip", false},
      {"a/../a/b.zip", false},
      {"../" + outside.path().filename().string() + "/secret", false},
      {outside.path().string() + "/secret", false},  // an absolute path after the "/"
      {"a\\b.zip", false},
      {std::string("a/b.zip\0", 8), false},
  };
#ifndef _WIN32
  // Windows allows no line end in a file name.
  test::write_file(root / "line\nend", "n");
  // A line end is no reason to refuse a key; only the listed segments and characters are.
  cases.push_back({"line\nend", true});
#endif
  for (const Case& c : cases) {
    const auto file = object_file(root.path(), c.key);
    EXPECT_EQ(file.has_value(), c.found) << c.key;
    if (file) {
      // A found file must be the plain join of the root and the key.
      EXPECT_EQ(*file, root / c.key) << c.key;
    }
  }
#ifdef _WIN32
  // Appended to a folder named without a drive, a segment "C:name" names
  // "name" in drive C's working folder instead.
  const auto working_folder = std::filesystem::current_path();
  // The root "bucket" is relative, so the working folder moves to `outside` and is put back at the
  // end. Failed EXPECTs do not stop the test before the restore.
  std::filesystem::current_path(outside.path());
  std::filesystem::create_directories("bucket/x");
  const std::string drive = outside.path().root_name().string();
  for (const std::string& key : {drive + "secret", "x/" + drive + "secret"}) {
    EXPECT_FALSE(object_file("bucket", key).has_value()) << key;
  }
  std::filesystem::current_path(working_folder);
#endif
}

}  // namespace
}  // namespace nimbrel::s3_fake
