// The per-target level filter: which events reach the log file.
#pragma once

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nimbrel/common/log.hpp"

namespace nimbrel::common::logging {

// Always added after whatever the environment asks for. They enable DEBUG
// for components named by these words only: the program's own targets start
// with "nimbrel_", so its DEBUG events stay out by default.
inline constexpr std::array<std::string_view, 6> kAddedDirectives = {
    "installer=debug", "common=debug",      "windows=debug",
    "linux=debug",     "windows-sys=debug", "windows-service=debug"};

// One directive: events whose target begins with `target` (every event when
// it is empty) pass at `level` and above; no level means "off".
struct Directive {
  std::string target;
  std::optional<log::Level> level;

  friend bool operator==(const Directive&, const Directive&) = default;
};

class Filter {
 public:
  // Directives in the order given; among directives of the same target the
  // later one decides.
  explicit Filter(std::vector<Directive> directives);

  // The longest matching target decides; an event no directive matches is
  // dropped.
  bool enabled(log::Level level, std::string_view target) const noexcept;

  // The most verbose level any directive lets through, for libraries that
  // take a single maximum level; nothing when every directive is "off".
  std::optional<log::Level> most_verbose() const noexcept;

  // Most specific first: the order in which `enabled` tries them.
  const std::vector<Directive>& directives() const noexcept { return by_specificity_; }

 private:
  std::vector<Directive> by_specificity_;
};

// Builds the filter from the log-filter variable's value (nothing = unset):
// a comma-separated list of directives, each a bare level ("debug") or
// "target=level"; levels are trace, debug, info, warn, error or off, in any
// case. An unset, empty or blank value gives the single directive INFO; a
// value with directives replaces it. The `kAddedDirectives` always follow.
// A directive that does not parse gives a text naming it and the reason.
std::expected<Filter, std::string> parse_filter(std::optional<std::string_view> env_value);

// The value of the variable named by nimbrel::build::kLogFilterEnv.
std::optional<std::string> filter_env_value();

}  // namespace nimbrel::common::logging
