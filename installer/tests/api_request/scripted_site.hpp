// A local HTTPS site whose answers a test scripts in advance, one per
// request, and which records every request it receives.
#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "nimbrel/common/http.hpp"
#include "nimbrel/test/tls.hpp"

namespace nimbrel::test {

struct ScriptedAnswer {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
};

class ScriptedSite {
 public:
  ScriptedSite()
      : server_([this](httplib::Server& s) {
          auto handler = [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mutex_);
            requests_.push_back(req);
            if (answers_.empty()) {
              res.status = 599;
              return;
            }
            ScriptedAnswer answer = std::move(answers_.front());
            answers_.pop_front();
            res.status = answer.status;
            res.set_content(answer.body, answer.content_type.c_str());
          };
          s.Get(".*", handler);
          s.Post(".*", handler);
        }) {}

  void answer(ScriptedAnswer answer) {
    std::lock_guard lock(mutex_);
    answers_.push_back(std::move(answer));
  }
  void answer(int status, std::string body) { answer(ScriptedAnswer{status, std::move(body)}); }

  std::vector<httplib::Request> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  // "127.0.0.1:PORT": what the operations take as a site.
  std::string site() const { return server_.host_port(); }
  std::string base_url() const { return server_.base_url(); }

 private:
  mutable std::mutex mutex_;
  std::deque<ScriptedAnswer> answers_;
  std::vector<httplib::Request> requests_;
  HttpsServer server_;  // last: stops before the script goes away
};

inline common::HttpClientOptions trusting_test_ca() {
  return common::HttpClientOptions{.extra_root_pem = TestPki::shared().ca_pem()};
}

}  // namespace nimbrel::test
