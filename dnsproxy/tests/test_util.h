/*
 * Builds raw DNS queries and reads header fields at fixed offsets, then exchanges them with a
 * server over blocking UDP or TCP sockets. sockaddrOf turns a host:port string into the address
 * and length that bind, sendto and connect take. setTimeout puts a limit on receive and send
 * waits, so a silent peer gives nullopt or false instead of a hang. On TCP, framed adds the
 * two-byte big-endian length prefix and readFramed strips it again.
 */
#pragma once
// Blocking DNS clients for the tests, and helpers to build messages.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "common/fd.h"
#include "common/netaddr.h"

namespace dnstest {

// A query for name (dotted, no trailing dot) with the given ID, type A.
inline std::string query(uint16_t id, const std::string& name = "a.test", uint16_t qtype = 1) {
  std::string q;
  q.push_back(char(id >> 8));
  q.push_back(char(id & 0xff));
  q.append("\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10);
  size_t start = 0;
  // The <= bound lets the text after the last dot become a label: "a.test" emits 1"a", then
  // 4"test", and the loop stops once start reaches 7.
  while (start <= name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    q.push_back(char(dot - start));
    q.append(name, start, dot - start);
    start = dot + 1;
  }
  // Zero-length root label ending the name, then QTYPE big-endian, then the class bytes.
  q.push_back('\0');
  q.push_back(char(qtype >> 8));
  q.push_back(char(qtype & 0xff));
  q.append("\x00\x01", 2);
  return q;
}

// Each accessor gives 0 or -1 when the message is too short to hold its field; rcode is the low
// four bits of byte 3.
inline uint16_t idOf(const std::string& m) { return m.size() < 2 ? 0 : (uint16_t(uint8_t(m[0])) << 8) | uint8_t(m[1]); }
inline int rcodeOf(const std::string& m) { return m.size() < 4 ? -1 : (uint8_t(m[3]) & 0x0f); }
inline int ancountOf(const std::string& m) { return m.size() < 8 ? -1 : (uint8_t(m[6]) << 8) | uint8_t(m[7]); }

inline sockaddr_storage sockaddrOf(const std::string& hostPort, socklen_t& len) {
  auto hp = common::splitHostPort(hostPort).value();
  auto ip = common::parseIP(hp.host).value();
  // The port text goes through stoi and is cast to 16 bits.
  uint16_t port = uint16_t(std::stoi(hp.port));
  sockaddr_storage ss{};
  if (ip.is4()) {
    auto* s = reinterpret_cast<sockaddr_in*>(&ss);
    s->sin_family = AF_INET;
    s->sin_port = htons(port);
    s->sin_addr = ip.toInAddr();
    // len tells callers how many bytes of the storage are the address.
    len = sizeof(sockaddr_in);
  } else {
    auto* s = reinterpret_cast<sockaddr_in6*>(&ss);
    s->sin6_family = AF_INET6;
    s->sin6_port = htons(port);
    s->sin6_addr = ip.toIn6Addr();
    len = sizeof(sockaddr_in6);
  }
  return ss;
}

inline void setTimeout(int fd, std::chrono::milliseconds t) {
  timeval tv{};
  // For example, 2500ms gives tv_sec 2 and tv_usec 500000.
  tv.tv_sec = t.count() / 1000;
  tv.tv_usec = (t.count() % 1000) * 1000;
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Sends one datagram (optionally from a given local address) and waits for
// one answer; nullopt when none came within the wait.
inline std::optional<std::string> udpExchange(const std::string& server, const std::string& msg,
                                              std::chrono::milliseconds wait = std::chrono::milliseconds(2000),
                                              const std::string& bindAddr = "") {
  socklen_t len = 0;
  auto ss = sockaddrOf(server, len);
  // The socket family follows the server's address, so IPv4 and IPv6 servers both work.
  common::UniqueFd fd(::socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!bindAddr.empty()) {
    socklen_t blen = 0;
    auto bs = sockaddrOf(bindAddr, blen);
    // Binding first fixes the source address the server sees; a failed bind gives nullopt.
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&bs), blen) != 0) return std::nullopt;
  }
  setTimeout(fd.get(), wait);
  if (::sendto(fd.get(), msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&ss), len) < 0) return std::nullopt;
  // Room for the largest UDP payload, so one recv takes a whole datagram.
  std::string buf(65535, '\0');
  ssize_t n = ::recv(fd.get(), buf.data(), buf.size(), 0);
  if (n < 0) return std::nullopt;
  buf.resize(size_t(n));
  return buf;
}

inline common::UniqueFd tcpConnect(const std::string& server, std::chrono::milliseconds wait = std::chrono::milliseconds(3000)) {
  socklen_t len = 0;
  auto ss = sockaddrOf(server, len);
  common::UniqueFd fd(::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  setTimeout(fd.get(), wait);
  // A failed connect returns an empty UniqueFd.
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) return {};
  return fd;
}

inline bool sendAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    // MSG_NOSIGNAL makes a closed peer return an error instead of raising SIGPIPE; the loop
    // resends the rest after partial writes.
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += size_t(n);
  }
  return true;
}

inline std::string framed(const std::string& m) {
  std::string out;
  // The length goes high byte first: 300 bytes gives 0x01 0x2C.
  out.push_back(char(m.size() >> 8));
  out.push_back(char(m.size() & 0xff));
  return out + m;
}

// Reads one length-framed message; nullopt on EOF, error or timeout.
inline std::optional<std::string> readFramed(int fd) {
  auto readN = [fd](size_t n) -> std::optional<std::string> {
    std::string b(n, '\0');
    size_t off = 0;
    while (off < n) {
      ssize_t r = ::recv(fd, b.data() + off, n - off, 0);
      // Zero from recv is EOF, so a peer that closes mid-message also gives nullopt.
      if (r <= 0) return std::nullopt;
      off += size_t(r);
    }
    return b;
  };
  auto l = readN(2);
  if (!l) return std::nullopt;
  // A zero length prefix reads nothing and returns an empty string.
  return readN((size_t(uint8_t((*l)[0])) << 8) | uint8_t((*l)[1]));
}

// True when the peer closed (EOF or reset) within the socket's timeout.
inline bool peerClosed(int fd) {
  char c;
  ssize_t n = ::recv(fd, &c, 1, 0);
  // A timeout shows as EAGAIN or EWOULDBLOCK and counts as still open, as does a byte that
  // arrives.
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

}  // namespace dnstest
