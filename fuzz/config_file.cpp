// The configuration file: get_config takes only valid UTF-8 to the reader;
// whatever the reader accepts must write back (as write_to_config_file
// writes it) and read again to the same configuration, in the same bytes.
#include <nlohmann/json.hpp>

#include "check.hpp"
#include "config_json.hpp"
#include "nimbrel/common/utf8.hpp"

using nimbrel::fuzz::require;
namespace config_json = nimbrel::common::config_json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = nimbrel::fuzz::as_text(data, size);
  if (!nimbrel::common::is_valid_utf8(text)) return 0;

  const auto config = config_json::read(text);
  if (!config) {
    require(!config.error().empty(), "a refused file has a reason");
    return 0;
  }
  require(nlohmann::json::accept(text), "an accepted file is JSON");

  const auto written = config_json::write(*config);
  require(written.has_value(), "an accepted configuration can be written");
  require(nimbrel::common::is_valid_utf8(*written), "the written file is UTF-8");
  const auto reread = config_json::read(*written);
  require(reread.has_value(), "the written file reads again");
  require(*reread == *config, "the written file reads as the same configuration");
  const auto rewritten = config_json::write(*reread);
  require(rewritten.has_value() && *rewritten == *written, "writing is stable");
  return 0;
}
