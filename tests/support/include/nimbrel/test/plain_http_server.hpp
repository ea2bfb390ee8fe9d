// A plain-HTTP server on 127.0.0.1 (a free port) that records the first line
// of each request and answers it with what the test's function gives for
// that line, one request per connection. What the tests need of a proxy or
// of a PAC file's server: nothing it does ever leaves the machine.
//
//   nimbrel::test::PlainHttpServer pac([](const std::string&) {
//     return nimbrel::test::plain_http_answer("application/x-ns-proxy-autoconfig", script);
//   });
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "nimbrel/test/loopback_socket.hpp"

namespace nimbrel::test {

// A whole HTTP/1.1 answer that closes the connection.
std::string plain_http_answer(const std::string& content_type, const std::string& body,
                              int status = 200, const std::string& reason = "OK");

class PlainHttpServer {
 public:
  // The whole answer, bytes as sent, for a request's first line.
  using Answer = std::function<std::string(const std::string& request_line)>;

  explicit PlainHttpServer(Answer answer);
  ~PlainHttpServer();
  PlainHttpServer(const PlainHttpServer&) = delete;
  PlainHttpServer& operator=(const PlainHttpServer&) = delete;

  // "127.0.0.1:PORT".
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> request_lines() const;

 private:
  void serve();

  Answer answer_;
  LoopbackSocket listener_;
  int port_ = 0;
  mutable std::mutex mutex_;
  bool stopping_ = false;
  std::vector<std::string> request_lines_;
  std::thread thread_;
};

}  // namespace nimbrel::test
