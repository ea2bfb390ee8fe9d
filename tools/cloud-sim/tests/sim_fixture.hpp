// A simulator started in-process on free ports with a temporary state folder
// and a hand-driven clock, plus raw HTTPS access for what the installer's own
// client never sends.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "nimbrel/cloud_sim/simulator.hpp"
#include "nimbrel/common/http.hpp"
#include "nimbrel/test/files.hpp"
#include "nimbrel/test/temp_dir.hpp"

namespace nimbrel::cloud_sim::test {

// Time moves only when a test moves it.
class ManualClock {
 public:
  // Locked because simulator threads read the time while the test thread advances it.
  std::chrono::steady_clock::time_point now() const {
    std::lock_guard lock(mutex_);
    return now_;
  }
  void advance(std::chrono::milliseconds step) {
    std::lock_guard lock(mutex_);
    now_ += step;
  }
  // The function holds `this`, so the clock must outlive the simulator that calls it.
  Clock function() {
    return [this] { return now(); };
  }

 private:
  mutable std::mutex mutex_;
  // A fixed start one hour past the steady clock's zero, the same in each run.
  std::chrono::steady_clock::time_point now_ =
      std::chrono::steady_clock::time_point() + std::chrono::hours(1);
};

using nimbrel::test::read_file;

// Request lines the simulator logged, collected from its server threads.
class RequestLog {
 public:
  // Holds `this` like ManualClock::function; the lock lets several server threads append at once.
  std::function<void(const std::string&)> sink() {
    return [this](const std::string& line) {
      std::lock_guard lock(mutex_);
      lines_.push_back(line);
    };
  }
  // A copy taken under the lock, so the test can read it while logging goes on.
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

inline std::unique_ptr<httplib::SSLClient> https_client(const std::string& host_port,
                                                        const std::filesystem::path& ca_file) {
  const auto colon = host_port.rfind(':');
  auto client = std::make_unique<httplib::SSLClient>(host_port.substr(0, colon),
                                                     std::stoi(host_port.substr(colon + 1)));
  client->set_ca_cert_path(ca_file.c_str());
  client->enable_server_certificate_verification(true);
  return client;
}

// "https://127.0.0.1:PORT" -> "127.0.0.1:PORT"
inline std::string host_of(const std::string& url) {
  return url.substr(std::string("https://").size());
}

class SimulatorTest : public ::testing::Test {
 protected:
  // Options every test starts from; a test may change them before start().
  Options base_options() {
    Options options;
    options.state_dir = state_.path() / "state";
    options.clock = clock_.function();
    options.interval_seconds = 1;
    options.code_lifetime = std::chrono::seconds(60);
    options.request_log = log_.sink();
    return options;
  }

  // If starting fails, ASSERT_TRUE returns from start() alone and simulator_ stays null. The CA
  // read here lets clients built from http_ trust the simulator.
  void start(Options options) {
    auto started = Simulator::start(std::move(options));
    ASSERT_TRUE(started.has_value()) << started.error();
    simulator_ = std::move(*started);
    http_.extra_root_pem = read_file(addresses().ca_file);
  }
  void start() { start(base_options()); }

  const Addresses& addresses() const { return simulator_->addresses(); }
  std::unique_ptr<httplib::SSLClient> portal() const {
    return https_client(host_of(addresses().portal_url), addresses().ca_file);
  }
  std::unique_ptr<httplib::SSLClient> store() const {
    return https_client(host_of(addresses().store_url), addresses().ca_file);
  }
  // .at throws std::out_of_range for an index past the sites list.
  std::unique_ptr<httplib::SSLClient> site(std::size_t index) const {
    return https_client(addresses().sites.at(index), addresses().ca_file);
  }

  // Members are destroyed in reverse order, so simulator_, declared last, goes before the clock
  // and log it calls into.
  nimbrel::test::TempDir state_;
  ManualClock clock_;
  RequestLog log_;
  common::HttpClientOptions http_;
  std::unique_ptr<Simulator> simulator_;
};

}  // namespace nimbrel::cloud_sim::test
