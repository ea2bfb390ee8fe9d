/*
 * Turns a config-file write result into a save outcome, and builds the configuration from the
 * setup fields and the allowed sites.
 */
#include "configuration.hpp"

namespace nimbrel::installer::ui {

SaveOutcome write_outcome(const message::Outcome& written) {
  if (written) return {};
  return std::unexpected(
      SaveFailure{.cause = SaveFailure::Cause::WriteFailed, .text = written.error()});
}

std::optional<common::NimbrelConfig> configuration(
    const SetupFields& setup, const std::vector<common::AllowedSites>& allowed_sites) {
  // Client id and display name are copied as they stand; only the address and port must be
  // present.
  if (!setup.ip || !setup.port) return std::nullopt;
  return common::NimbrelConfig{.client_id = setup.client_id,
                               .display_name = setup.display_name,
                               .port = *setup.port,
                               .ip = *setup.ip,
                               .allowed_sites = allowed_sites};
}

}  // namespace nimbrel::installer::ui
