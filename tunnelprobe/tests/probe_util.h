#pragma once
// Shared helpers for the responder tests: probe datagrams, a UDP client and
// a log capture.
#include <poll.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "common/log.h"

namespace probetest {

using Bytes = std::vector<uint8_t>;

inline Bytes probe(Bytes token = {1, 2, 3, 4, 5, 6, 7, 8}, uint8_t version = 1, uint8_t kind = 1) {
  Bytes b = {'T', 'O', 'V', 'E', 'K', 'H', 'P', 'B', version, kind};
  b.insert(b.end(), token.begin(), token.end());
  return b;
}

inline sockaddr_in endpoint(const std::string& ip, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  inet_pton(AF_INET, ip.c_str(), &sa.sin_addr);
  return sa;
}

// A blocking UDP socket; recv waits as long as it takes (ctest's timeout
// bounds a test that never gets its answer).
struct Client {
  int fd = -1;
  explicit Client(const std::string& bindIP = "0.0.0.0") {
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    auto sa = endpoint(bindIP, 0);
    bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  }
  ~Client() { close(fd); }
  uint16_t port() const {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    return ntohs(sa.sin_port);
  }
  void sendTo(const Bytes& b, const sockaddr_in& to) const {
    sendto(fd, b.data(), b.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
  // False when nothing arrived within ms milliseconds.
  bool readable(int ms) const {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, ms) == 1;
  }
  Bytes recv(sockaddr_in* from = nullptr) const {
    Bytes buf(2048);
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    ssize_t n = recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&sa), &len);
    buf.resize(n < 0 ? 0 : size_t(n));
    if (from) *from = sa;
    return buf;
  }
};

inline std::string text(const sockaddr_in& sa) {
  char buf[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &sa.sin_addr, buf, sizeof buf);
  return std::string(buf) + ":" + std::to_string(ntohs(sa.sin_port));
}

// Collects log lines without their time prefix while alive.
class LogCapture {
 public:
  LogCapture() {
    common::setLogSink([this](std::string_view line) {
      std::string s(line);
      // "2006/01/02 15:04:05 " prefix and the newline.
      if (s.size() > 20) s = s.substr(20);
      while (!s.empty() && s.back() == '\n') s.pop_back();
      std::lock_guard lk(mu_);
      lines_.push_back(s);
    });
  }
  ~LogCapture() { common::setLogSink({}); }
  std::vector<std::string> lines() const {
    std::lock_guard lk(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace probetest
