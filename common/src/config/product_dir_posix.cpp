#include "nimbrel/common/config.hpp"

namespace nimbrel::common {

// The build refuses a relative setting here.
std::filesystem::path default_product_dir() {
  return path_from_utf8(build::kProductDir);
}

}  // namespace nimbrel::common
