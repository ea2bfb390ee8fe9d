// Systems without Internet Settings have no PAC file of theirs to evaluate
// (the settings are never there to ask for one).
#include "nimbrel/common/proxy.hpp"

namespace nimbrel::common {

std::expected<std::string, std::string> evaluate_auto_proxy(std::string_view /*url*/,
                                                            const InternetSettings& /*settings*/) {
  return std::unexpected("this system has no proxy auto-configuration");
}

}  // namespace nimbrel::common
