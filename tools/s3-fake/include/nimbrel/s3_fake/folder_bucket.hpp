// A bucket whose objects are the files under one folder: a file's key is its
// path relative to the folder, with "/" separators, in UTF-8.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nimbrel/s3_fake/listing.hpp"

namespace nimbrel::s3_fake {

struct StoredObject {
  std::string key;
  std::filesystem::path file;
};

// The regular files under `root` in S3's key order (the order of the keys'
// bytes); none when `root` cannot be read.
std::vector<StoredObject> objects_under(const std::filesystem::path& root);

// The quoted ETag of an object's file; the simulator gives S3's (the MD5 of a
// single-part upload) without this library needing a digest of its own.
using EtagOf = std::function<std::string(const std::filesystem::path& file)>;

// The ListObjectsV2 answer to a request's query over `objects` (in key
// order). Only the page's objects are looked at: their size and time of last
// change from their files, their ETag from `etag_of` where it is given.
Answer list_objects(const QueryParams& params, const std::vector<StoredObject>& objects,
                    const EtagOf& etag_of = {});

// The file that holds `key`, or nothing when the key names no object under
// `root`: keys with empty, "." or ".." segments, a backslash, a NUL or a
// segment that names a root (a drive on Windows) never leave it.
std::optional<std::filesystem::path> object_file(const std::filesystem::path& root,
                                                 std::string_view key);

// A file's time of last change as S3 lists it: "2025-01-31T10:00:00.000Z".
std::string last_modified_text(const std::filesystem::path& file);

}  // namespace nimbrel::s3_fake
