// The configuration file's JSON form, apart from the file system.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "nimbrel/common/config.hpp"

namespace nimbrel::common::config_json {

// The file's exact bytes: pretty-printed with two blanks, members in their
// fixed order, non-ASCII text as UTF-8, no final line end. Fails with the
// writer's description when a text is not valid UTF-8.
std::expected<std::string, std::string> write(const NimbrelConfig& config);

// Reads a configuration strictly: one JSON value and surrounding whitespace,
// each known member exactly once with its exact type, unknown members skipped.
// The error describes what is wrong and where, never quoting the text itself.
std::expected<NimbrelConfig, std::string> read(std::string_view text);

}  // namespace nimbrel::common::config_json
