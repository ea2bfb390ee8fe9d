// Version strings of releases: what parses prints back as the same text and
// parses to the same version; precedence is a consistent total order that
// ignores build metadata; a compatible upgrade is always a higher version.
//
// Input: up to three versions, one per line.
#include "nimbrel/common/semver.hpp"

#include <vector>

#include "check.hpp"

namespace {

using nimbrel::common::SemVer;
using nimbrel::fuzz::require;

bool same_precedence_fields(const SemVer& a, const SemVer& b) {
  return a.major == b.major && a.minor == b.minor && a.patch == b.patch &&
         a.pre_release == b.pre_release;
}

std::strong_ordering reversed(std::strong_ordering order) {
  return 0 <=> order;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = nimbrel::fuzz::as_text(data, size);
  std::vector<SemVer> versions;
  while (versions.size() < 3) {
    const std::size_t end = input.find('\n');
    const std::string_view text = input.substr(0, end);
    if (auto version = SemVer::parse(text)) {
      require(version->to_string() == text, "a version prints as the text it was read from");
      const auto again = SemVer::parse(version->to_string());
      require(again && same_precedence_fields(*again, *version) && again->build == version->build,
              "a printed version reads as the same version");
      versions.push_back(std::move(*version));
    } else {
      require(!version.error().empty(), "a refused version has a reason");
    }
    if (end == std::string_view::npos) break;
    input.remove_prefix(end + 1);
  }

  for (const SemVer& a : versions) {
    require((a <=> a) == 0, "a version equals itself");
    for (const SemVer& b : versions) {
      const auto order = a <=> b;
      require(order == reversed(b <=> a), "precedence is antisymmetric");
      require((order == 0) == same_precedence_fields(a, b),
              "equal precedence means equal numbers and pre-release");
      if (nimbrel::common::is_compatible_upgrade(a, b)) {
        require(order < 0, "a compatible upgrade is a higher version");
      }
      for (const SemVer& c : versions) {
        if (order <= 0 && (b <=> c) <= 0) require((a <=> c) <= 0, "precedence is transitive");
      }
    }
  }
  return 0;
}
