// An HTTPS server on 127.0.0.1 that answers with exactly the bytes a test
// writes, for peers that misbehave in ways a well-made server library will not:
// stalling, trickling, lying about sizes, sending trailers or compression
// bombs, cutting a body after some bytes.
//
//   nimbrel::test::RawHttpsServer server([](nimbrel::test::RawExchange& exchange) {
//     exchange.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
//     exchange.send(nimbrel::test::chunked("hello", 2, {"Location: /elsewhere"}));
//   });
//   // trust TestPki::shared().ca_pem() and request server.base_url() + "/anything"
//
// Every connection gets its own thread and one exchange: the handler reads
// the request, writes what it likes, and the connection closes when it
// returns. The server's destructor wakes handlers that pause or hold, and
// joins them.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "nimbrel/test/loopback_socket.hpp"
#include "nimbrel/test/tls.hpp"

namespace nimbrel::test {

struct RawRequest {
  std::string method;
  std::string target;  // as sent: "/path?query"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // read when a Content-Length announces one

  // The first value of a header (names compare case-insensitively), "" when absent.
  std::string header(std::string_view name) const;
};

class RawHttpsServer;

// One connection as its handler sees it.
class RawExchange {
 public:
  const RawRequest& request() const { return request_; }

  // Writes the bytes as they are. False once the client has gone or the
  // server is stopping; further sends are then no-ops.
  bool send(std::string_view bytes);
  // Writes the bytes one piece at a time with a pause after each piece. False
  // as send().
  bool trickle(std::string_view bytes, std::size_t piece, std::chrono::milliseconds pause);
  // Waits, unless the server is stopping; false when it is.
  bool pause(std::chrono::milliseconds duration);
  // Waits until the server stops: a peer that never answers.
  void hold();

 private:
  friend class RawHttpsServer;
  RawExchange(RawHttpsServer& server, void* tls) : server_(server), tls_(tls) {}
  RawHttpsServer& server_;
  void* tls_;  // SSL*
  RawRequest request_;
  bool broken_ = false;
};

class RawHttpsServer {
 public:
  using Handler = std::function<void(RawExchange&)>;

  enum class Handshake {
    Complete,  // TLS is set up, the request read, then the handler runs
    Never,     // the connection is accepted and nothing is ever sent: no TLS, no answer
  };

  explicit RawHttpsServer(Handler handler, Handshake handshake = Handshake::Complete,
                          const TestPki& pki = TestPki::shared());
  ~RawHttpsServer();
  RawHttpsServer(const RawHttpsServer&) = delete;
  RawHttpsServer& operator=(const RawHttpsServer&) = delete;

  int port() const { return port_; }
  std::string host_port() const;
  std::string base_url() const;
  // Connections accepted so far.
  int connections() const { return connections_; }

 private:
  friend class RawExchange;
  void accept_loop();
  void serve(LoopbackSocket connection);
  bool wait_while_running(std::chrono::milliseconds duration);

  Handler handler_;
  Handshake handshake_;
  void* context_ = nullptr;  // SSL_CTX*
  LoopbackSocket listener_;
  int port_ = 0;
  std::atomic<int> connections_{0};

  std::mutex mutex_;
  std::condition_variable stopping_signal_;
  bool stopping_ = false;
  std::vector<NativeSocket> open_sockets_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

// A whole answer: the status line, `extra_headers` (each line ending in
// "\r\n"), a Content-Length giving the body's size, "Connection: close", and
// the body.
std::string http_answer(std::string_view body, std::string_view extra_headers = "",
                        std::string_view status_line = "HTTP/1.1 200 OK");

// A chunked answer that never ends: a head, then a chunk of 64 bytes after
// every pause, steadily enough for any low-speed limit, until the client goes
// or the server stops.
void send_chunks_forever(RawExchange& exchange, std::chrono::milliseconds pause);

// The body in chunked transfer coding: chunks of at most `chunk_size` bytes,
// the last chunk, then the trailer lines (each without its line end) and the
// closing blank line.
std::string chunked(std::string_view body, std::size_t chunk_size,
                    const std::vector<std::string>& trailers = {});

}  // namespace nimbrel::test
