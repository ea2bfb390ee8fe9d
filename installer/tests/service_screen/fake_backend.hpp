// A back-end whose answers the test sets and which records what was called,
// so the screen's handling of every outcome runs without a service manager.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "nimbrel/common/installer_base.hpp"

namespace nimbrel::installer::ui::testing {

// Test double for NimbrelInstallerBase. Each override answers with the public field the test set
// beforehand and appends its operation name to calls, so a test can check both the outcome the
// screen saw and the order of operations.
class FakeBackend final : public common::NimbrelInstallerBase {
 public:
  // Starts as NotInstalled, so a fresh fake reports no service; assigning an unexpected string
  // drives the screen's status-failure path.
  std::expected<common::ConnectorServiceState, std::string> status_result =
      common::ConnectorServiceState::NotInstalled;
  common::OperationResult install_result;
  common::OperationResult uninstall_result;
  common::OperationResult start_result;
  common::OperationResult stop_result;

  // What install reports before it returns.
  std::vector<common::InstallProgress> install_reports;

  // Operation names in call order.
  std::vector<std::string> calls;

  using NimbrelInstallerBase::install;
  // Passes each queued report to the sink, in order, before returning, and skips them when the
  // sink is empty. "install" is appended to calls only after the reports. The using-declaration
  // above keeps the base's other install overloads visible beside this override.
  common::OperationResult install(const common::InstallProgressSink& report) override {
    for (const common::InstallProgress& progress : install_reports) {
      if (report) report(progress);
    }
    return record("install", install_result);
  }
  common::OperationResult uninstall() override { return record("uninstall", uninstall_result); }
  common::OperationResult start() override { return record("start", start_result); }
  common::OperationResult stop() override { return record("stop", stop_result); }
  std::expected<common::ConnectorServiceState, std::string> status() override {
    return record("status", status_result);
  }
  // Always fails with a fixed message, and the attempt is still recorded in calls.
  std::expected<std::filesystem::path, std::string> download_binary(std::string_view,
                                                                    std::string_view) override {
    return record("download_binary", std::expected<std::filesystem::path, std::string>(
                                         std::unexpected(std::string("not used by the screen"))));
  }
  common::OperationResult create_self_signed_certificate() override {
    return record("create_self_signed_certificate", common::OperationResult{});
  }

 private:
  template <typename Result>
  Result record(std::string_view name, const Result& result) {
    calls.emplace_back(name);
    return result;
  }
};

}  // namespace nimbrel::installer::ui::testing
