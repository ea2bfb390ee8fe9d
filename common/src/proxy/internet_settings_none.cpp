// Systems without Internet Settings: the environment alone configures proxies.
// Kept in a file of its own so that a test program can give its own
// settings in its place (the HTTP client's proxy test on Linux).
#include "nimbrel/common/proxy.hpp"

namespace nimbrel::common {

std::optional<InternetSettings> current_internet_settings() {
  return std::nullopt;
}

}  // namespace nimbrel::common
