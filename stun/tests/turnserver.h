#pragma once
// coturn's turnserver in STUN-only mode on loopback, for tests that need a
// real STUN server.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "stun/stun.h"

extern char** environ;

namespace stun::testing {

namespace asio = boost::asio;
using asio::ip::udp;

inline std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A port that is free for both UDP and TCP on 127.0.0.1 right now.
inline uint16_t freeLoopbackPort() {
  for (;;) {
    asio::io_context io;
    udp::socket u(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    uint16_t port = u.local_endpoint().port();
    boost::system::error_code ec;
    asio::ip::tcp::acceptor t(io);
    t.open(asio::ip::tcp::v4());
    t.bind(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    if (!ec) return port;
  }
}

// coturn's turnserver answering Binding requests on 127.0.0.1:port. Every
// file it writes (log, pid, user database) stays in a temporary directory.
class Turnserver {
 public:
  void start() {
    char tmpl[] = "/tmp/tovek-stun-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    port_ = freeLoopbackPort();
    std::vector<std::string> args = {"turnserver",  "-n",          "--stun-only",
                                     "--listening-ip", "127.0.0.1", "--listening-port",
                                     std::to_string(port_), "--no-cli", "--no-tls",
                                     "--no-dtls",   "--log-file",   (dir_ / "turn.log").string(),
                                     "--simple-log", "--pidfile",  (dir_ / "turn.pid").string(),
                                     "--userdb",    (dir_ / "turndb").string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    auto out = (dir_ / "stdout").string();
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    int rc = posix_spawnp(&pid_, "turnserver", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ASSERT_EQ(rc, 0) << "cannot start turnserver (coturn, installed by scripts/setup.sh): " << strerror(rc);
    waitReady();
  }

  void stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  uint16_t port() const { return port_; }
  bool running() const { return pid_ > 0 && ready_; }

 private:
  // Polls with Binding requests until the server answers (or has died).
  void waitReady() {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    timeval tv{0, 100000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port_);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A late answer may arrive after the next request went out: any answer
    // to any of our requests means the server is up.
    std::vector<stun::TxID> sent;
    bool ready = false;
    for (int i = 0; i < 300 && !ready; ++i) {
      if (waitpid(pid_, &status_, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      auto req = stun::BuildBindingRequest();
      sent.push_back(req->txid);
      sendto(fd, req->bytes.data(), req->bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      uint8_t buf[1500];
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      for (const auto& tx : sent) {
        ready = ready || (n > 0 && stun::ParseBindingSuccess(std::span<const uint8_t>(buf, size_t(n)), tx));
      }
    }
    close(fd);
    ready_ = ready;
    ASSERT_TRUE(ready) << "turnserver did not answer (wait status " << status_ << "); its output:\n"
                       << readFile(dir_ / "stdout") << readFile(dir_ / "turn.log");
  }

  std::filesystem::path dir_;
  pid_t pid_ = -1;
  int status_ = 0;
  bool ready_ = false;
  uint16_t port_ = 0;
};

}  // namespace stun::testing
