/*
 * Every operation of UnavailableBackend (install, uninstall, start, stop, status, the binary
 * download and the certificate) returns one error carrying kNotAvailable and does nothing else;
 * the install progress sink is never called.
 */
#include "nimbrel/installer/ui/services.hpp"

namespace nimbrel::installer::ui {
namespace {
// The one unexpected value converts into each return type below.
std::unexpected<std::string> not_available() {
  return std::unexpected(std::string(kNotAvailable));
}
}  // namespace

common::OperationResult UnavailableBackend::install(const common::InstallProgressSink&) {
  return not_available();
}
common::OperationResult UnavailableBackend::uninstall() {
  return not_available();
}
common::OperationResult UnavailableBackend::start() {
  return not_available();
}
common::OperationResult UnavailableBackend::stop() {
  return not_available();
}
std::expected<common::ConnectorServiceState, std::string> UnavailableBackend::status() {
  return not_available();
}
std::expected<std::filesystem::path, std::string> UnavailableBackend::download_binary(
    std::string_view, std::string_view) {
  return not_available();
}
common::OperationResult UnavailableBackend::create_self_signed_certificate() {
  return not_available();
}

}  // namespace nimbrel::installer::ui
