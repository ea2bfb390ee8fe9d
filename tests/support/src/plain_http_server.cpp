/*
 * Serves plain HTTP on a loopback port from one thread, one connection at a time. For each
 * connection it reads the request head, records the first line, and sends back whatever the answer
 * callback returns for that line. The destructor sets stopping_ under the mutex and then wakes the
 * blocking accept. The thread returns on that wake-up connection instead of serving it.
 */
#include "nimbrel/test/plain_http_server.hpp"

#include <utility>

namespace nimbrel::test {

std::string plain_http_answer(const std::string& content_type, const std::string& body, int status,
                              const std::string& reason) {
  // Connection: close and an exact Content-Length let the client read the body to its end without
  // chunking; the body "ok" gives "Content-Length: 2".
  return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Type: " + content_type +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
         body;
}

PlainHttpServer::PlainHttpServer(Answer answer)
    : answer_(std::move(answer)), listener_(LoopbackSocket::listening(8)), port_(listener_.port()) {
  thread_ = std::thread([this] { serve(); });
}

PlainHttpServer::~PlainHttpServer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_listener(listener_.native(), port_);
  thread_.join();
}

std::vector<std::string> PlainHttpServer::request_lines() const {
  std::lock_guard lock(mutex_);
  return request_lines_;
}

void PlainHttpServer::serve() {
  for (;;) {
    LoopbackSocket connection = listener_.accept();
    {
      std::lock_guard lock(mutex_);
      if (stopping_ || !connection) return;
    }
    std::string head;
    char buffer[1024];
    // Reads until the blank line that ends the head, or until the client closes or fails. The body
    // is never read.
    while (head.find("\r\n\r\n") == std::string::npos) {
      const long n = connection.receive(buffer, sizeof buffer);
      if (n <= 0) break;
      head.append(buffer, static_cast<std::size_t>(n));
    }
    // With no CRLF, find returns npos and the whole received text becomes the line.
    const std::string line = head.substr(0, head.find("\r\n"));
    {
      std::lock_guard lock(mutex_);
      request_lines_.push_back(line);
    }
    connection.send_all(answer_(line));
  }
}

}  // namespace nimbrel::test
