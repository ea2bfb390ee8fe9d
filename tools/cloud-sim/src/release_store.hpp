// The release store as an S3 bucket would answer it: objects are the files
// under one folder, their keys the paths relative to it with "/" separators.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace nimbrel::cloud_sim {

inline constexpr std::string_view kBucketName = "quorvane-nimbrel";

struct ListRequest {
  std::string prefix;
  std::size_t max_keys = 1000;
  std::string continuation_token;  // NextContinuationToken of the previous page
  std::string start_after;
};

struct StoreAnswer {
  int status;
  std::string xml;
};

// Reads the query of a listing request as S3 does: list-type must be 2 and
// max-keys a number (capped at 1000). Anything else is an S3 error document.
std::optional<StoreAnswer> check_list_query(std::string_view list_type,
                                            std::optional<std::string_view> max_keys,
                                            ListRequest& request);

// A ListObjectsV2 result over the objects under `root`, in key order;
// `hide_objects` answers as an empty bucket would. Like S3's, the token of a
// truncated page is opaque Base64 text; a token the store never gave is a 400.
StoreAnswer list_objects_v2(const std::filesystem::path& root, const ListRequest& request,
                            bool hide_objects);

// The file that holds `key`, or nothing when the key names no object under
// `root`: keys with empty, "." or ".." segments or a backslash never leave it.
std::optional<std::filesystem::path> object_file(const std::filesystem::path& root,
                                                 std::string_view key);

// The S3 error document, as the store answers a missing key or a bad request.
std::string s3_error_xml(std::string_view code, std::string_view message,
                         std::string_view resource);

}  // namespace nimbrel::cloud_sim
