/*
 * Turns a comma-separated log filter text into directives, each either a bare level for every
 * target or target=level. kAddedDirectives are appended after the text's own directives. Filter
 * orders the directives by target length, longest first. enabled then lets the first directive
 * whose target is a prefix of the event's target decide. An empty or unset text yields a single
 * info directive for all targets.
 */
#include "nimbrel/common/logging/filter.hpp"

#include <algorithm>
#include <cstdlib>

#include "nimbrel/common/environment.hpp"
#include "nimbrel/common/ascii_case.hpp"
#include "nimbrel/common/build_config.hpp"

namespace nimbrel::common::logging {

namespace {

// The blanks are space, tab, CR and LF; all-blank text gives an empty view.
std::string_view trim(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\r\n";
  const auto first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kBlanks);
  return text.substr(first, last - first + 1);
}

struct LevelName {
  std::string_view name;
  std::optional<log::Level> level;
};

// "off" maps to nullopt, which a matching directive turns into "disabled".
constexpr std::array<LevelName, 6> kLevelNames = {{{"trace", log::Level::Trace},
                                                   {"debug", log::Level::Debug},
                                                   {"info", log::Level::Info},
                                                   {"warn", log::Level::Warn},
                                                   {"error", log::Level::Error},
                                                   {"off", std::nullopt}}};

// Matches case-insensitively, so "WARN" and "Warn" both find warn. The pointer points into the
// static table.
const LevelName* find_level(std::string_view text) {
  for (const auto& entry : kLevelNames) {
    if (equals_ignoring_ascii_case(text, entry.name)) return &entry;
  }
  return nullptr;
}

// Text without '=' must be a level name alone, and it applies to every target through the empty
// target. With '=', both sides are trimmed: "app::net = DEBUG" gives target "app::net" at Debug.
std::expected<Directive, std::string> parse_directive(std::string_view text) {
  auto fail = [&](std::string_view reason) {
    return std::unexpected("invalid log filter directive \"" + std::string(text) +
                           "\": " + std::string(reason));
  };
  // The split is at the first '=', so "a=b=c" has level text "b=c", which fails as unknown.
  const auto equals = text.find('=');
  if (equals == std::string_view::npos) {
    const LevelName* level = find_level(text);
    if (level == nullptr) {
      return fail("expected a level (trace, debug, info, warn, error, off) or target=level");
    }
    return Directive{"", level->level};
  }
  const std::string_view target = trim(text.substr(0, equals));
  const std::string_view level_text = trim(text.substr(equals + 1));
  if (target.empty()) return fail("the target before \"=\" is empty");
  // trim has already removed blanks at the ends; only inner blanks remain to reject.
  if (target.find_first_of(" \t") != std::string_view::npos) {
    return fail("the target contains a blank");
  }
  const LevelName* level = find_level(level_text);
  if (level == nullptr) {
    return fail("unknown level \"" + std::string(level_text) +
                "\" (expected trace, debug, info, warn, error or off)");
  }
  return Directive{std::string(target), level->level};
}

}  // namespace

Filter::Filter(std::vector<Directive> directives) : by_specificity_(std::move(directives)) {
  // Reversed first so that, among equal targets, the later directive comes
  // first after the stable sort and therefore decides.
  std::ranges::reverse(by_specificity_);
  // Example: "info,app=debug,app=warn" reversed is app=warn, app=debug, info. The stable sort by
  // length keeps that order, so app=warn decides for "app".
  std::ranges::stable_sort(by_specificity_, [](const Directive& a, const Directive& b) {
    return a.target.size() > b.target.size();
  });
}

// Matching is by plain prefix, so "app" also covers "application". The first match decides, and an
// "off" match gives false even where a shorter target would enable. With no match the result is
// false: a filter of only "app=debug" disables every other target.
bool Filter::enabled(log::Level level, std::string_view target) const noexcept {
  for (const auto& directive : by_specificity_) {
    if (target.starts_with(directive.target)) {
      // A directive admits its own level and every greater one: "warn" admits warn and error.
      return directive.level.has_value() && level >= *directive.level;
    }
  }
  return false;
}

// The lowest level of the directives that are not off, added ones included. "warn,app=debug" gives
// Debug, and a filter whose directives are all "off" gives nullopt.
std::optional<log::Level> Filter::most_verbose() const noexcept {
  std::optional<log::Level> most;
  for (const auto& directive : by_specificity_) {
    if (directive.level && (!most || *directive.level < *most)) most = directive.level;
  }
  return most;
}

// Empty items are skipped, so "debug,,app=warn," parses. The first bad item fails the whole text,
// and no partial filter results.
std::expected<Filter, std::string> parse_filter(std::optional<std::string_view> env_value) {
  std::vector<Directive> directives;
  std::string_view rest = env_value.value_or("");
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    const std::string_view item = trim(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    if (item.empty()) continue;
    auto directive = parse_directive(item);
    if (!directive) return std::unexpected(std::move(directive.error()));
    directives.push_back(std::move(*directive));
  }
  // The default applies only when the text gave nothing. Appended later, kAddedDirectives win over
  // the text's own directives for the same target.
  if (directives.empty()) directives.push_back(Directive{"", log::Level::Info});
  for (std::string_view added : kAddedDirectives) {
    // Each entry of kAddedDirectives must parse, since the result is used without a check.
    directives.push_back(*parse_directive(added));
  }
  return Filter(std::move(directives));
}

// The raw value, nullopt when unset, meant for parse_filter.
std::optional<std::string> filter_env_value() {
  return environment_value(build::kLogFilterEnv);
}

}  // namespace nimbrel::common::logging
