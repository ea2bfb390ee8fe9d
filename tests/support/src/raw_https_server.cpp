#include "nimbrel/test/raw_https_server.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <csignal>
#include <stdexcept>

namespace nimbrel::test {
namespace {

SSL* as_ssl(void* tls) {
  return static_cast<SSL*>(tls);
}

// Header names compare without case, one byte at a time through tolower.
bool same_name(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

// Strips spaces and tabs at both ends, and a stray carriage return at the end.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  return text;
}

// Reads the request head and the body its Content-Length announces. False
// when the client went away first.
bool read_request(SSL* ssl, RawRequest& request) {
  std::string received;
  std::size_t head_end = std::string::npos;
  char buffer[16384];
  while ((head_end = received.find("\r\n\r\n")) == std::string::npos) {
    // Gives up once more than 1 MiB arrived without a blank line, so a client cannot grow the
    // buffer without bound.
    if (received.size() > (1 << 20)) return false;
    std::size_t got = 0;
    if (SSL_read_ex(ssl, buffer, sizeof buffer, &got) != 1) return false;
    received.append(buffer, got);
  }
  std::string_view head(received.data(), head_end);
  std::size_t line_end = head.find("\r\n");
  std::string_view request_line = head.substr(0, line_end);
  std::size_t first = request_line.find(' ');
  // "GET /x HTTP/1.1" gives method "GET" and target "/x". A line with fewer than two spaces fails
  // the request.
  std::size_t second = request_line.find(' ', first + 1);
  if (first == std::string_view::npos || second == std::string_view::npos) return false;
  request.method = request_line.substr(0, first);
  request.target = request_line.substr(first + 1, second - first - 1);
  // Each round drops the previous line and its CRLF. The head stops before the blank line, so its
  // last line has no CRLF, find returns npos and the loop ends after that line. Lines without a
  // colon are skipped.
  while (line_end != std::string_view::npos) {
    head.remove_prefix(line_end + 2);
    line_end = head.find("\r\n");
    std::string_view line = head.substr(0, line_end);
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    request.headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
  }
  request.body = received.substr(head_end + 4);
  const std::string length = request.header("Content-Length");
  // With no Content-Length, the body is just what arrived with the head. std::stoul throws on a
  // value that is not a number, and bytes past the announced length stay in the body.
  const std::size_t wanted = length.empty() ? 0 : std::stoul(length);
  while (request.body.size() < wanted) {
    std::size_t got = 0;
    if (SSL_read_ex(ssl, buffer, sizeof buffer, &got) != 1) return false;
    request.body.append(buffer, got);
  }
  return true;
}

}  // namespace

std::string RawRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (same_name(key, name)) return value;
  }
  return "";
}

// Once broken, send keeps returning false. Checking stopping_ first stops writing as soon as the
// server is being destroyed. SSL_write_ex may write only part, hence the loop.
bool RawExchange::send(std::string_view bytes) {
  if (broken_) return false;
  {
    std::lock_guard lock(server_.mutex_);
    if (server_.stopping_) broken_ = true;
  }
  while (!broken_ && !bytes.empty()) {
    std::size_t written = 0;
    if (SSL_write_ex(as_ssl(tls_), bytes.data(), bytes.size(), &written) != 1) {
      broken_ = true;
      break;
    }
    bytes.remove_prefix(written);
  }
  return !broken_;
}

// Sends `piece` bytes at a time with a pause after each, the last included: 10 bytes in pieces of
// 4 go as 4, 4 and 2. Returns false as soon as a send fails or the server stops.
bool RawExchange::trickle(std::string_view bytes, std::size_t piece,
                          std::chrono::milliseconds pause_after) {
  while (!bytes.empty()) {
    const std::size_t size = std::min(piece, bytes.size());
    if (!send(bytes.substr(0, size))) return false;
    bytes.remove_prefix(size);
    if (!pause(pause_after)) return false;
  }
  return true;
}

// True when the whole duration passed while running, false once the server is stopping.
bool RawExchange::pause(std::chrono::milliseconds duration) {
  return server_.wait_while_running(duration);
}

// Blocks until the server stops, keeping the connection open meanwhile.
void RawExchange::hold() {
  while (server_.wait_while_running(std::chrono::hours(1))) {
  }
}

RawHttpsServer::RawHttpsServer(Handler handler, Handshake handshake, const TestPki& pki)
    : handler_(std::move(handler)), handshake_(handshake) {
#ifndef _WIN32
  // A client that goes away mid-answer must fail the write, not end the test program.
  std::signal(SIGPIPE, SIG_IGN);
#endif

  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  if (context == nullptr) throw std::runtime_error("raw test server: SSL_CTX_new failed");
  context_ = context;
  if (SSL_CTX_use_certificate_chain_file(context, pki.localhost().certificate.string().c_str()) !=
          1 ||
      SSL_CTX_use_PrivateKey_file(context, pki.localhost().private_key.string().c_str(),
                                  SSL_FILETYPE_PEM) != 1) {
    SSL_CTX_free(context);
    throw std::runtime_error("raw test server: bad certificate files");
  }

  // The constructor frees the context itself here, because the destructor does not run when the
  // constructor throws.
  try {
    listener_ = LoopbackSocket::listening(16);
    port_ = listener_.port();
  } catch (...) {
    SSL_CTX_free(context);
    throw;
  }
  // The acceptor starts last, once the context and port_ it uses are ready.
  acceptor_ = std::thread([this] { accept_loop(); });
}

// The order matters. stopping_ is set and open connections are shut down under the lock, then
// pausing exchanges and the listener are woken. The acceptor is joined so no new worker starts,
// then the workers are joined, and only then are the listener and context they use freed.
RawHttpsServer::~RawHttpsServer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // Wakes the threads blocked in reads and writes.
    for (NativeSocket socket : open_sockets_) wake_connection(socket);
  }
  stopping_signal_.notify_all();
  wake_listener(listener_.native(), port_);
  acceptor_.join();
  for (std::thread& worker : workers_) worker.join();
  listener_.close();
  SSL_CTX_free(static_cast<SSL_CTX*>(context_));
}

std::string RawHttpsServer::host_port() const {
  return "127.0.0.1:" + std::to_string(port_);
}

std::string RawHttpsServer::base_url() const {
  return "https://" + host_port();
}

// Returns true when the wait ran out while running, and false when stopping_ is set, including
// when it was set before the call.
bool RawHttpsServer::wait_while_running(std::chrono::milliseconds duration) {
  std::unique_lock lock(mutex_);
  return !stopping_signal_.wait_for(lock, duration, [this] { return stopping_; });
}

void RawHttpsServer::accept_loop() {
  for (;;) {
    // The wake-up connection from wake_listener arrives after stopping_ is set and is dropped. A
    // failed accept while running is skipped.
    LoopbackSocket connection = listener_.accept();
    // The lock is held while the worker starts, so the destructor cannot miss a socket or a worker
    // added at the same moment.
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    if (!connection) continue;
    ++connections_;
    // Small pieces go out as they are written, as a trickling peer sends them.
    connection.send_without_delay();
    // The destructor uses this list to wake the worker blocked on this socket.
    open_sockets_.push_back(connection.native());
    workers_.emplace_back(
        [this, connection = std::move(connection)]() mutable { serve(std::move(connection)); });
  }
}

void RawHttpsServer::serve(LoopbackSocket connection) {
  SSL* ssl = nullptr;
  // With Handshake::Never the worker never reads, leaving the client stuck in its handshake until
  // the server stops.
  if (handshake_ == Handshake::Never) {
    while (wait_while_running(std::chrono::hours(1))) {
    }
  } else {
    ssl = SSL_new(static_cast<SSL_CTX*>(context_));
    // OpenSSL takes a Winsock SOCKET as an int too; its values fit.
    if (ssl != nullptr && SSL_set_fd(ssl, static_cast<int>(connection.native())) == 1 &&
        SSL_accept(ssl) == 1) {
      RawExchange exchange(*this, ssl);
      if (read_request(ssl, exchange.request_)) handler_(exchange);
      SSL_shutdown(ssl);
    }
    // Clears this thread's OpenSSL error queue, so a failed handshake or read leaves no errors
    // behind for later calls on the thread.
    ERR_clear_error();
  }
  {
    std::lock_guard lock(mutex_);
    // The socket leaves the list before this worker gives it up, so the destructor never wakes a
    // handle that has closed.
    std::erase(open_sockets_, connection.native());
  }
  if (ssl != nullptr) SSL_free(ssl);
}

// Each extra header must end in CRLF, since they are appended directly before Content-Length.
std::string http_answer(std::string_view body, std::string_view extra_headers,
                        std::string_view status_line) {
  std::string answer(status_line);
  answer += "\r\n";
  answer += extra_headers;
  answer += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  answer += body;
  return answer;
}

void send_chunks_forever(RawExchange& exchange, std::chrono::milliseconds pause) {
  exchange.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
  // Each chunk is 64 spaces, announced as hex 40. Sending stops when a send fails or the server
  // stops.
  while (exchange.send("40\r\n" + std::string(64, ' ') + "\r\n") && exchange.pause(pause)) {
  }
}

std::string chunked(std::string_view body, std::size_t chunk_size,
                    const std::vector<std::string>& trailers) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  while (!body.empty()) {
    const std::size_t size = std::min(chunk_size, body.size());
    std::string length;
    // Builds the length in lowercase hex, most significant digit first: 300 gives "12c". size is
    // never 0 here, so there is at least one digit.
    for (std::size_t rest = size; rest > 0; rest /= 16)
      length.insert(length.begin(), hex[rest % 16]);
    out += length + "\r\n";
    out += body.substr(0, size);
    out += "\r\n";
    body.remove_prefix(size);
  }
  // The zero-size chunk ends the body; trailers follow one per line, and a blank line closes the
  // message.
  out += "0\r\n";
  for (const std::string& trailer : trailers) out += trailer + "\r\n";
  out += "\r\n";
  return out;
}

}  // namespace nimbrel::test
