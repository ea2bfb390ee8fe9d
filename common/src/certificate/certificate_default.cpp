// Kept apart so that only callers of the build-time folders link the
// configuration library.
#include "nimbrel/common/certificate.hpp"
#include "nimbrel/common/config.hpp"

namespace nimbrel::common {

std::expected<void, std::string> create_self_signed_certificate() {
  return create_self_signed_certificate(get_certificate_directory(), default_product_dir());
}

}  // namespace nimbrel::common
