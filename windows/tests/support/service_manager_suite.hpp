// One suite over the service-manager port, run against every manager the
// back-end works with: the simulated one in the native build, the Win32
// adapter over Wine's real manager in the MinGW build. Each test program
// describes its manager as a ManagerUnderTest and instantiates the suite
// with it, so whatever one manager is held to, the other is held to as well.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "nimbrel/windows/installer.hpp"
#include "nimbrel/windows/service_manager.hpp"

namespace nimbrel::windows::testing {

using ProcessId = std::uint32_t;

// What a manager holds for a service, read back by the platform's own means
// rather than through the port under test.
struct StoredEntry {
  std::string display_name;
  std::string description;
  std::string command_line;
  std::uint32_t service_type = 0;
  std::uint32_t start_type = 0;
  std::uint32_t error_control = 0;
  std::optional<std::string> account;  // where the manager keeps one
};

// A manager for one test, with what the test needs around it.
class ManagerUnderTest {
 public:
  virtual ~ManagerUnderTest() = default;

  virtual std::shared_ptr<ServiceManagerPort> port() = 0;
  // A folder of the test's own, removed with everything in it afterwards.
  virtual const std::filesystem::path& folder() const = 0;
  // A program that runs as a service until it is asked to stop.
  virtual std::filesystem::path service_program() const = 0;
  // The command line of a service that ignores the stop control.
  virtual std::string stubborn_command_line() const = 0;

  virtual std::optional<StoredEntry> read_entry(const std::string& name) = 0;
  // The process that runs the service, while one does.
  virtual std::optional<ProcessId> process_of(const std::string& name) = 0;
  virtual bool process_alive(ProcessId process) = 0;
  // Ends a service started from stubborn_command_line that has ignored the
  // stop control, the way that manager learns of it.
  virtual void end_stubborn(const std::string& name) = 0;
  // Stops and removes whatever a test left under that name.
  virtual void remove(const std::string& name) = 0;
};

struct ManagerKind {
  std::string name;
  std::function<std::unique_ptr<ManagerUnderTest>()> make;
};
inline void PrintTo(const ManagerKind& kind, std::ostream* out) {
  *out << kind.name;
}
inline std::string manager_kind_name(const ::testing::TestParamInfo<ManagerKind>& info) {
  return info.param.name;
}

// Real time with short pauses, for waits that end once the manager gets
// there: the five-second limit stays real, the checks come often.
WaitClock responsive_clock();
// Time that jumps a whole pause at each one, after a short real pause so
// the processes can move on: for waits that can only end in the time-out.
WaitClock jumping_clock();

// Bounded only so that a broken run cannot hang; no assertion is on time.
template <class Predicate>
bool eventually(Predicate predicate) {
  for (int attempt = 0; attempt < 300; ++attempt) {
    if (predicate()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return predicate();
}

// Outcomes as text, so that a failed check shows the line the screen would:
// "ok" or the error text; the state's name or the error text.
std::string outcome(const common::OperationResult& result);
std::string outcome(const std::expected<common::ConnectorServiceState, std::string>& state);

// The system error code of a port call, kNoError when it succeeded.
inline constexpr SystemError kNoError = 0;
template <class T>
SystemError error_of(const PortResult<T>& result) {
  return result ? kNoError : result.error();
}

// A path as the back-end writes it into a command line: UTF-8.
std::string path_text(const std::filesystem::path& path);

// A back-end over the manager whose download copies a program into the data
// folder and whose certificate is one file under it ("certs/cert.pem").
NimbrelInstaller installer_over(ManagerUnderTest& manager, const std::string& service_name,
                                const std::filesystem::path& program,
                                const std::filesystem::path& data_folder, WaitClock clock);

// An entry made straight through the port, started on demand, as another
// program would have made it.
PortResult<void> create_directly(ServiceManagerPort& port, const std::string& service_name,
                                 const std::string& command_line);

// Service names unique across test programs sharing one manager, removed
// from the manager once the test ends.
class ServiceNames {
 public:
  explicit ServiceNames(ManagerUnderTest& manager) : manager_(manager) {}
  ServiceNames(const ServiceNames&) = delete;
  ServiceNames& operator=(const ServiceNames&) = delete;
  ~ServiceNames();
  std::string make(const std::string& base);

 private:
  ManagerUnderTest& manager_;
  std::vector<std::string> names_;
};

// The suite itself; a test program instantiates it with its manager:
//   INSTANTIATE_TEST_SUITE_P(Simulated, ServiceManagerSuite,
//                            ::testing::Values(ManagerKind{...}), manager_kind_name);
class ServiceManagerSuite : public ::testing::TestWithParam<ManagerKind> {
 protected:
  std::unique_ptr<ManagerUnderTest> manager_ = GetParam().make();
  ServiceNames names_{*manager_};
};

}  // namespace nimbrel::windows::testing
