// TCP sockets on 127.0.0.1 for the tests' own servers and clients, in one form
// over POSIX sockets and Winsock, so that a server written once runs on both.
// Every socket is kept from the programs a test starts (close-on-exec, not
// inherited), and writing to a peer that went away fails the call instead of
// ending the test program.
//
//   nimbrel::test::LoopbackSocket listener = nimbrel::test::LoopbackSocket::listening(8);
//   nimbrel::test::LoopbackSocket connection = listener.accept();
//   char buffer[1024];
//   long got = connection.receive(buffer, sizeof buffer);
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

namespace nimbrel::test {

// A socket as the system names it: a descriptor, or a Winsock SOCKET.
using NativeSocket = std::intptr_t;
inline constexpr NativeSocket kNoSocket = -1;

// The system's error for a connection refused by the peer (ECONNREFUSED,
// WSAECONNREFUSED).
extern const int kConnectionRefused;

class LoopbackSocket {
 public:
  LoopbackSocket() = default;
  explicit LoopbackSocket(NativeSocket socket) : socket_(socket) {}
  LoopbackSocket(LoopbackSocket&& other) noexcept
      : socket_(std::exchange(other.socket_, kNoSocket)) {}
  LoopbackSocket& operator=(LoopbackSocket&& other) noexcept {
    if (this != &other) {
      close();
      socket_ = std::exchange(other.socket_, kNoSocket);
    }
    return *this;
  }
  LoopbackSocket(const LoopbackSocket&) = delete;
  LoopbackSocket& operator=(const LoopbackSocket&) = delete;
  ~LoopbackSocket() { close(); }

  // Bound to a free port of 127.0.0.1 and listening. Throws std::runtime_error.
  static LoopbackSocket listening(int backlog);
  // Bound to a free port of 127.0.0.1 that no other socket may bind while
  // this one holds it, and not listening: connections to it are refused.
  // Throws std::runtime_error.
  static LoopbackSocket bound_exclusively();

  explicit operator bool() const { return socket_ != kNoSocket; }
  NativeSocket native() const { return socket_; }
  // The port it is bound to.
  int port() const;

  // The next connection; an empty socket once the listener was woken by
  // wake_listener() or failed.
  LoopbackSocket accept() const;
  // Small writes go out at once instead of waiting to be joined.
  void send_without_delay() const;
  // Bytes read, 0 at the end of the stream, negative on an error.
  long receive(char* buffer, std::size_t size) const;
  // Writes all the bytes; false when the peer went away.
  bool send_all(std::string_view bytes) const;
  void close();

 private:
  NativeSocket socket_ = kNoSocket;
};

// Wakes a thread blocked in reading from or writing to the connection: its
// call fails. The socket stays open for that thread to close.
void wake_connection(NativeSocket connection);
// Wakes a thread blocked in accepting on the listener at `port`: its accept()
// returns an empty socket or a connection of no one, which a server that
// was told to stop closes. The listener stays open.
void wake_listener(NativeSocket listener, int port);

// The system's error of connecting to 127.0.0.1:port, 0 when the connection
// was accepted.
int connect_error(int port);

}  // namespace nimbrel::test
