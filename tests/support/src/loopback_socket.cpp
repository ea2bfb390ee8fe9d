#include "nimbrel/test/loopback_socket.hpp"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h, which it would otherwise stand in for.
#include <windows.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#endif

#include <stdexcept>
#include <string>
#include <system_error>

namespace nimbrel::test {
namespace {

#ifdef _WIN32
#ifndef WSA_FLAG_NO_HANDLE_INHERIT
// This is defined here when the headers lack the flag, so that new_socket can still make sockets
// not inheritable.
#define WSA_FLAG_NO_HANDLE_INHERIT 0x80
#endif

using SocketLength = int;

SOCKET as_socket(NativeSocket socket) {
  return static_cast<SOCKET>(socket);
}

int last_error() {
  return WSAGetLastError();
}

// Winsock serves a process once it was started; it stays started until the
// process ends.
void start_winsock() {
  // The static initializer runs WSAStartup once per process, thread-safely, and keeps whether it
  // worked; every later call sees that same result.
  static const bool started = [] {
    WSADATA data{};
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  if (!started) throw std::runtime_error("test sockets: WSAStartup failed");
}

NativeSocket new_socket() {
  start_winsock();
  // WSA_FLAG_NO_HANDLE_INHERIT keeps programs the test starts from inheriting the socket.
  const SOCKET socket = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                   WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  return socket == INVALID_SOCKET ? kNoSocket : static_cast<NativeSocket>(socket);
}

void close_native(NativeSocket socket) {
  ::closesocket(as_socket(socket));
}

std::string error_text(int code) {
  return std::system_category().message(code);
}

#else

using SocketLength = socklen_t;

int as_socket(NativeSocket socket) {
  return static_cast<int>(socket);
}

int last_error() {
  return errno;
}

NativeSocket new_socket() {
  // SOCK_CLOEXEC closes the socket in any program the test starts through exec.
  return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
}

void close_native(NativeSocket socket) {
  ::close(as_socket(socket));
}

std::string error_text(int code) {
  return std::generic_category().message(code);
}

#endif

sockaddr_in loopback_address(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // htonl and htons put address and port in network byte order. Port 0 asks the system for a free
  // port.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  return address;
}

// A new socket bound to a free loopback port; with `exclusive`, Windows lets
// no other socket share the port (Linux does not without SO_REUSEPORT on
// both).
LoopbackSocket bound_socket(bool exclusive) {
  LoopbackSocket socket(new_socket());
  if (!socket) {
    throw std::runtime_error("test sockets: socket: " + error_text(last_error()));
  }
#ifdef _WIN32
  if (exclusive) {
    const BOOL on = TRUE;
    ::setsockopt(as_socket(socket.native()), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                 reinterpret_cast<const char*>(&on), sizeof on);
  }
#else
  (void)exclusive;
#endif
  sockaddr_in address = loopback_address(0);
  if (::bind(as_socket(socket.native()), reinterpret_cast<sockaddr*>(&address), sizeof address) !=
      0) {
    throw std::runtime_error("test sockets: binding to 127.0.0.1: " + error_text(last_error()));
  }
  return socket;
}

}  // namespace

#ifdef _WIN32
// This gives tests one name to compare against connect_error's result on either system.
const int kConnectionRefused = WSAECONNREFUSED;
#else
const int kConnectionRefused = ECONNREFUSED;
#endif

LoopbackSocket LoopbackSocket::listening(int backlog) {
  // A listener needs only a free port, so it is not bound exclusively.
  LoopbackSocket socket = bound_socket(false);
  if (::listen(as_socket(socket.native()), backlog) != 0) {
    throw std::runtime_error("test sockets: cannot listen on 127.0.0.1: " +
                             error_text(last_error()));
  }
  return socket;
}

LoopbackSocket LoopbackSocket::bound_exclusively() {
  return bound_socket(true);
}

int LoopbackSocket::port() const {
  sockaddr_in address{};
  SocketLength length = sizeof address;
  // getsockname reports the port the system chose when the socket was bound to port 0.
  if (::getsockname(as_socket(socket_), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("test sockets: getsockname: " + error_text(last_error()));
  }
  return ntohs(address.sin_port);
}

LoopbackSocket LoopbackSocket::accept() const {
#ifdef _WIN32
  const SOCKET connection = ::accept(as_socket(socket_), nullptr, nullptr);
  // A failed accept, as after a wake-up during stopping, yields an empty socket, which the servers
  // check.
  if (connection == INVALID_SOCKET) return LoopbackSocket();
  // Accepted sockets are inherited by default; the listener's flag is not
  // passed on.
  SetHandleInformation(reinterpret_cast<HANDLE>(connection), HANDLE_FLAG_INHERIT, 0);
  return LoopbackSocket(static_cast<NativeSocket>(connection));
#else
  // accept4 sets close-on-exec as it creates the socket, so an exec in another thread cannot
  // inherit it in between.
  const int connection = ::accept4(as_socket(socket_), nullptr, nullptr, SOCK_CLOEXEC);
  return connection < 0 ? LoopbackSocket() : LoopbackSocket(connection);
#endif
}

void LoopbackSocket::send_without_delay() const {
#ifdef _WIN32
  const BOOL on = TRUE;
#else
  const int on = 1;
#endif
  ::setsockopt(as_socket(socket_), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on),
               sizeof on);
}

// Returns what recv returns: bytes received, 0 when the peer closed, negative on error.
long LoopbackSocket::receive(char* buffer, std::size_t size) const {
#ifdef _WIN32
  return ::recv(as_socket(socket_), buffer, static_cast<int>(size), 0);
#else
  return ::recv(as_socket(socket_), buffer, size, 0);
#endif
}

// send may take only part of the buffer, hence the loop. MSG_NOSIGNAL makes a closed peer return
// an error instead of raising SIGPIPE. The result is false on the first error or zero-byte send.
bool LoopbackSocket::send_all(std::string_view bytes) const {
  while (!bytes.empty()) {
#ifdef _WIN32
    const long sent = ::send(as_socket(socket_), bytes.data(), static_cast<int>(bytes.size()), 0);
#else
    const long sent = ::send(as_socket(socket_), bytes.data(), bytes.size(), MSG_NOSIGNAL);
#endif
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

void LoopbackSocket::close() {
  // std::exchange sets kNoSocket before closing, so a second close does nothing.
  if (socket_ != kNoSocket) close_native(std::exchange(socket_, kNoSocket));
}

void wake_connection(NativeSocket connection) {
#ifdef _WIN32
  ::shutdown(as_socket(connection), SD_BOTH);
  // A blocking call of another thread is not ended by the shutdown alone.
  CancelIoEx(reinterpret_cast<HANDLE>(as_socket(connection)), nullptr);
#else
  ::shutdown(as_socket(connection), SHUT_RDWR);
#endif
}

void wake_listener(NativeSocket listener, int port) {
#ifdef _WIN32
  // Winsock has no shutdown for a listener: a connection ends the wait.
  (void)listener;
  // The knock connects to the listener's own port so its blocking accept returns; the server then
  // sees that it is stopping and drops that connection.
  LoopbackSocket knock(new_socket());
  sockaddr_in address = loopback_address(port);
  if (knock) {
    ::connect(as_socket(knock.native()), reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
#else
  (void)port;
  ::shutdown(as_socket(listener), SHUT_RDWR);
#endif
}

// Returns 0 when the connection is made, otherwise the system error code, such as
// kConnectionRefused for a port nothing listens on. A socket that cannot be created also returns
// its error code.
int connect_error(int port) {
  LoopbackSocket socket(new_socket());
  if (!socket) return last_error();
  sockaddr_in address = loopback_address(port);
  const int result =
      ::connect(as_socket(socket.native()), reinterpret_cast<sockaddr*>(&address), sizeof address);
  return result == 0 ? 0 : last_error();
}

}  // namespace nimbrel::test
