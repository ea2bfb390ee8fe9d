// The log filter read from the environment: a value that parses decides, for
// every target and level, as the rule says (the longest matching target, the
// later of equal ones), and its directives written out again read as a filter
// that decides the same.
//
// Input: the variable's value; each of its targets and a few fixed ones are
// tried with every level.
#include <algorithm>

#include "check.hpp"
#include "nimbrel/common/logging/filter.hpp"

namespace {

namespace logging = nimbrel::common::logging;
using nimbrel::fuzz::require;
using nimbrel::log::Level;

constexpr std::array<Level, 5> kLevels = {Level::Trace, Level::Debug, Level::Info, Level::Warn,
                                          Level::Error};

std::string_view level_name(const std::optional<Level>& level) {
  if (!level) return "off";
  switch (*level) {
    case Level::Trace:
      return "trace";
    case Level::Debug:
      return "debug";
    case Level::Info:
      return "info";
    case Level::Warn:
      return "warn";
    case Level::Error:
      return "error";
  }
  return "off";
}

// The rule, applied to the directives in the order they were given.
bool rule_enables(const std::vector<logging::Directive>& given, Level level,
                  std::string_view target) {
  const logging::Directive* decides = nullptr;
  for (const auto& directive : given) {
    if (!target.starts_with(directive.target)) continue;
    if (decides == nullptr || directive.target.size() >= decides->target.size()) {
      decides = &directive;
    }
  }
  return decides != nullptr && decides->level && level >= *decides->level;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view value = nimbrel::fuzz::as_text(data, size);
  const auto filter = logging::parse_filter(value);
  if (!filter) {
    require(filter.error().starts_with("invalid log filter directive \""),
            "a refused value names the directive");
    return 0;
  }

  // Given order is lost in the filter; writing the directives from the least
  // to the most specific gives a value whose later directives decide alike.
  const auto& by_specificity = filter->directives();
  std::string written;
  for (auto it = by_specificity.rbegin(); it != by_specificity.rend(); ++it) {
    if (!written.empty()) written += ',';
    if (!it->target.empty()) written += it->target + "=";
    written += level_name(it->level);
  }
  const auto reread = logging::parse_filter(written);
  require(reread.has_value(), "a filter's directives written out read again");

  std::vector<std::string> targets = {"",          "nimbrel_installer", "nimbrel_common",
                                      "installer", "windows-service",   "x"};
  for (const auto& directive : by_specificity) {
    targets.push_back(directive.target);
    targets.push_back(directive.target + "::more");
    if (!directive.target.empty()) targets.push_back(directive.target.substr(1));
  }
  std::vector<logging::Directive> given(by_specificity.rbegin(), by_specificity.rend());
  for (const auto& target : targets) {
    for (const Level level : kLevels) {
      const bool enabled = filter->enabled(level, target);
      require(enabled == rule_enables(given, level, target), "the longest matching target decides");
      require(enabled == reread->enabled(level, target),
              "the written directives decide as the read ones");
      if (enabled) {
        require(filter->most_verbose() && *filter->most_verbose() <= level,
                "the most verbose level covers every enabled event");
      }
    }
  }

  // A directive added at the end decides for its own target, unless one of
  // the always-added directives names the same target after it.
  const std::string& target = by_specificity.front().target;
  const bool added_later = std::ranges::any_of(logging::kAddedDirectives, [&](auto added) {
    return added.substr(0, added.find('=')) == target;
  });
  if (!target.empty() && !added_later) {
    const auto level = by_specificity.front().level == Level::Error ? Level::Trace : Level::Error;
    const auto overridden = logging::parse_filter(std::string(value) + "," + target + "=" +
                                                  std::string(level_name(level)));
    require(overridden.has_value(), "a value with one more directive reads");
    for (const Level event : kLevels) {
      require(overridden->enabled(event, target) == (event >= level),
              "the later of two directives for one target decides");
    }
  }
  return 0;
}
