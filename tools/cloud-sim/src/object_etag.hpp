// The ETag the release store lists for an object.
#pragma once

#include <filesystem>
#include <string>

namespace nimbrel::cloud_sim {

// S3's ETag of a single-part upload: the MD5 of the content, in quotes.
std::string object_etag(const std::filesystem::path& file);

}  // namespace nimbrel::cloud_sim
