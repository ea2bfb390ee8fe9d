// A service-manager port whose answers a test scripts call by call, with a
// clock that only moves when the code under test pauses.
#pragma once

#include <chrono>
#include <deque>
#include <string>
#include <vector>

#include "nimbrel/windows/installer.hpp"
#include "nimbrel/windows/service_manager.hpp"

namespace nimbrel::windows::test {

// Time moves only when something adds to now: the sleeps taken through wait_clock, and the
// start_takes and query_takes that ScriptedPort adds on its own calls. The clock starts at the
// default time point, so it reads as time since the test began.
struct FakeClock {
  std::chrono::steady_clock::time_point now{};
  std::vector<std::chrono::milliseconds> pauses;

  // The lambdas capture this, so the FakeClock must outlive every WaitClock made here. Each sleep
  // is both logged and added to now, so a test can check each pause and also the total time they
  // add up to.
  WaitClock wait_clock() {
    return WaitClock{
        .now = [this] { return now; },
        .sleep =
            [this](std::chrono::milliseconds pause) {
              pauses.push_back(pause);
              now += pause;
            },
    };
  }
  // For example, after pauses of 250 ms and 1 s this reads 1.25.
  double seconds() const { return std::chrono::duration<double>(now.time_since_epoch()).count(); }
};

// One recorded port call, stamped before any time the call itself adds. access stays 0 for calls
// that take no access mask.
struct Call {
  std::string name;  // the port call, e.g. "open_service"
  std::uint32_t access = 0;
  double at = 0;  // clock time in seconds when it was made
};

class ScriptedPort : public ServiceManagerPort {
 public:
  // Only a reference to the clock is kept, so the clock must outlive the port.
  explicit ScriptedPort(FakeClock& clock) : clock_(clock) {}

  // Each call takes the next scripted result; when the script runs out the
  // call succeeds (open calls) or reports steady_state (status queries).
  std::deque<PortResult<void>> open_manager_results;
  std::deque<PortResult<void>> open_service_results;
  std::deque<PortResult<void>> create_results;
  std::deque<PortResult<void>> description_results;
  std::deque<PortResult<void>> start_results;
  std::deque<PortResult<void>> stop_results;
  std::deque<PortResult<void>> delete_results;
  std::deque<PortResult<std::uint32_t>> query_results;
  // This is what query_status answers once query_results is empty, so a test that scripts nothing
  // sees a running service.
  std::uint32_t steady_state = state::kRunning;
  // Time one start request takes to be accepted, or one status query.
  std::chrono::milliseconds start_takes{0};
  std::chrono::milliseconds query_takes{0};

  // These are every port call in the order made. Their count also supplies the handle values in
  // opened.
  std::vector<Call> calls;
  std::vector<ServiceEntry> created;
  std::vector<std::string> descriptions;
  std::vector<std::vector<std::string>> start_arguments;
  // The count rises on each successful open or create and falls on each close, so zero at the end
  // means every handle given out was closed. Failed opens never count.
  int open_handles = 0;

  std::vector<Call> calls_named(std::string_view name) const {
    std::vector<Call> found;
    for (const auto& call : calls) {
      if (call.name == name) found.push_back(call);
    }
    return found;
  }
  std::vector<std::string> call_names() const {
    std::vector<std::string> names;
    for (const auto& call : calls) names.push_back(call.name);
    return names;
  }

  PortResult<Handle> open_manager(std::uint32_t access) override {
    record("open_manager", access);
    return opened(open_manager_results);
  }
  // The name is kept even when the scripted result is a failure.
  PortResult<Handle> open_service(Handle, std::string_view name, std::uint32_t access) override {
    record("open_service", access);
    opened_names.emplace_back(name);
    return opened(open_service_results);
  }
  PortResult<Handle> create_service(Handle, const ServiceEntry& entry,
                                    std::uint32_t access) override {
    record("create_service", access);
    created.push_back(entry);
    return opened(create_results);
  }
  PortResult<void> set_description(Handle, std::string_view description) override {
    record("set_description");
    descriptions.emplace_back(description);
    return next(description_results);
  }
  PortResult<void> start_service(Handle, std::span<const std::string> arguments) override {
    record("start_service");
    start_arguments.emplace_back(arguments.begin(), arguments.end());
    // The clock moves before the scripted result is taken, so the waiting code sees the time pass
    // even when the start fails. The recorded time is when the call began.
    clock_.now += start_takes;
    return next(start_results);
  }
  PortResult<void> control_stop(Handle) override {
    record("control_stop");
    return next(stop_results);
  }
  PortResult<std::uint32_t> query_status(Handle) override {
    record("query_status");
    clock_.now += query_takes;
    if (query_results.empty()) return steady_state;
    auto result = query_results.front();
    query_results.pop_front();
    return result;
  }
  PortResult<void> delete_service(Handle) override {
    record("delete_service");
    return next(delete_results);
  }
  void close(Handle) override {
    record("close");
    --open_handles;
  }
  // Only access denied has a text. Any other code gives its decimal value.
  std::string system_message(SystemError code) override {
    if (code == error::kAccessDenied) return "Access is denied.";
    return "Unknown error " + std::to_string(code);
  }

  std::vector<std::string> opened_names;

 private:
  void record(std::string name, std::uint32_t access = 0) {
    calls.push_back(Call{std::move(name), access, clock_.seconds()});
  }
  // An empty script yields a default PortResult<void>, which holds success.
  static PortResult<void> next(std::deque<PortResult<void>>& results) {
    if (results.empty()) return {};
    auto result = results.front();
    results.pop_front();
    return result;
  }
  // The handle is the number of calls recorded so far, this one included, so handles are distinct
  // and nonzero. For example, open_manager as the first call returns Handle{1} and a following
  // open_service returns Handle{2}. A scripted error is passed on without counting a handle.
  PortResult<Handle> opened(std::deque<PortResult<void>>& results) {
    auto result = next(results);
    if (!result) return std::unexpected(result.error());
    ++open_handles;
    return Handle{static_cast<std::uintptr_t>(calls.size())};
  }

  FakeClock& clock_;
};

}  // namespace nimbrel::windows::test
