// The configuration the wizard saves on Next, from the setup screen's fields
// and the allowed sites, and the call that writes it. Both the setup and the
// site screen save it, each with its own result message.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "nimbrel/common/config.hpp"
#include "nimbrel/installer/ui/effect.hpp"
#include "nimbrel/installer/ui/installer.hpp"
#include "nimbrel/installer/ui/message.hpp"

namespace nimbrel::installer::ui {

// The outcome of a save of the configuration: nothing, or why it failed or
// did not happen.
using SaveOutcome = std::expected<void, SaveFailure>;

// A write's result as a save outcome.
SaveOutcome write_outcome(const message::Outcome& written);

// Nothing while the listen address or port is not readable: half a
// configuration is never written.
std::optional<common::NimbrelConfig> configuration(
    const SetupFields& setup, const std::vector<common::AllowedSites>& allowed_sites);

// Writes the configuration as a call the window waits for; `Saved` carries
// nothing, or the display text of the write error.
template <typename Saved>
Effect save_configuration(common::NimbrelConfig config) {
  return Effect::call([config = std::move(config)](const Services& services) -> Message {
    auto saved = services.write_to_config_file(config);
    if (!saved) return Saved{std::unexpected(saved.error().display())};
    return Saved{};
  });
}

}  // namespace nimbrel::installer::ui
