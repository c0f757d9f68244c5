#pragma once
// Pieces shared by the endpoint and punch tests: the runner over the real
// WireGuard socket stack on loopback (plain bind under the demultiplexer; the
// TUN device and WireGuard itself are left out), a silent UDP socket that
// counts what reaches it, captured log lines and a bounded event loop.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "common/fd.h"
#include "common/log.h"
#include "wg/binds.h"
#include "wg/runner.h"

namespace agent::testnet {

using namespace std::chrono_literals;

struct WGSocket {
  std::shared_ptr<wg::STUNQueue> stun = std::make_shared<wg::STUNQueue>(64);
  std::shared_ptr<wg::basicBind> inner = std::make_shared<wg::basicBind>();
  std::shared_ptr<wg::demuxBind> demux = std::make_shared<wg::demuxBind>(inner, stun, wg::DemuxCallbacks{});
  std::vector<std::thread> receivers;
  std::unique_ptr<wg::Runner> runner;
  uint16_t port = 0;

  WGSocket() {
    auto open = demux->Open(0);
    if (!open) return;
    port = open->port;
    for (auto& fn : open->receivers) {
      receivers.emplace_back([fn] {
        std::vector<uint8_t> storage(2048);
        std::vector<std::span<uint8_t>> bufs = {storage};
        std::vector<size_t> sizes(1);
        std::vector<wireguard::EndpointPtr> eps(1);
        while (fn(bufs, sizes, eps)) {
        }
      });
    }
    runner = wg::Runner::forTesting({}, demux, stun);
  }
  ~WGSocket() {
    demux->Close();
    for (auto& t : receivers) t.join();
  }
};

// A UDP socket on 127.0.0.1 that never answers; a thread counts the
// datagrams (and the probe messages among them) that reach it.
struct SilentPeer {
  common::UniqueFd fd{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  uint16_t port = 0;
  std::atomic<int> datagrams{0};
  std::atomic<int> probes{0};
  std::atomic<bool> stop{false};
  std::thread reader;

  SilentPeer() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    reader = std::thread([this] {
      uint8_t buf[2048];
      while (!stop.load()) {
        pollfd p{fd.get(), POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
        if (n <= 0) continue;
        ++datagrams;
        if (n >= 8 && std::string_view(reinterpret_cast<char*>(buf), 8) == "TOVEKPRB") ++probes;
      }
    });
  }
  ~SilentPeer() {
    stop = true;
    reader.join();
  }
  std::string endpoint() const { return "127.0.0.1:" + std::to_string(port); }
};

// Log lines for the life of the object.
struct LogCapture {
  std::mutex mu;
  std::vector<std::string> lines;
  LogCapture() {
    common::setLogSink([this](std::string_view l) {
      std::lock_guard lk(mu);
      lines.emplace_back(l);
    });
  }
  ~LogCapture() { common::setLogSink({}); }
  std::vector<std::string> matching(std::string_view needle) {
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    for (auto& l : lines)
      if (l.find(needle) != std::string::npos) out.push_back(l);
    return out;
  }
  size_t count(std::string_view needle) { return matching(needle).size(); }
  std::string all() {
    std::lock_guard lk(mu);
    std::string s;
    for (auto& l : lines) s += l;
    return s;
  }
};

// Turns the loop until done() or the limit (which only catches hangs).
inline bool runUntil(boost::asio::io_context& io, const std::function<bool()>& done,
                     std::chrono::steady_clock::duration limit = 30s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    io.restart();
    io.run_for(20ms);
  }
  return true;
}

}  // namespace agent::testnet
