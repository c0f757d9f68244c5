// Hole-punch responder under an offer with 64 remote candidates: the time
// from the offer reaching the backend to the answer posted there, and the
// probe packets per second the burst sends. The test backend runs in-process
// over HTTPS, the runner over the real WireGuard socket stack on loopback,
// and the 64 remote candidates are UDP sockets that count what arrives.
//
//   bench_punch [runs=3] [burst_seconds=12] [stun_server host:port ...]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>
#include <fmt/format.h>

#include "agent/punch.h"
#include "common/fd.h"
#include "common/log.h"
#include "net/https.h"
#include "pop/pop.h"
#include "testbackend/testbackend.h"
#include "wg/keys.h"
#include "wgsocket.h"

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace json = boost::json;
using Clock = std::chrono::steady_clock;

constexpr int kRemote = 64;

// 64 loopback UDP sockets; one thread stamps every probe that arrives.
struct Remotes {
  std::vector<common::UniqueFd> fds;
  std::vector<uint16_t> ports;
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::vector<Clock::time_point> arrivals;
  std::thread reader;

  Remotes() {
    for (int i = 0; i < kRemote; ++i) {
      common::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
      socklen_t len = sizeof a;
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
      ports.push_back(ntohs(a.sin_port));
      fds.push_back(std::move(fd));
    }
    reader = std::thread([this] {
      std::vector<pollfd> p;
      for (auto& f : fds) p.push_back({f.get(), POLLIN, 0});
      uint8_t buf[2048];
      while (!stop.load()) {
        if (::poll(p.data(), p.size(), 50) <= 0) continue;
        auto now = Clock::now();
        for (auto& e : p) {
          if (!(e.revents & POLLIN)) continue;
          while (::recv(e.fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
            std::lock_guard lk(mu);
            arrivals.push_back(now);
          }
        }
      }
    });
  }
  ~Remotes() {
    stop = true;
    reader.join();
  }
  std::vector<Clock::time_point> take() {
    std::lock_guard lk(mu);
    return std::exchange(arrivals, {});
  }
};

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 3;
  int burstSeconds = argc > 2 ? std::atoi(argv[2]) : 12;
  std::vector<std::string> stunServers;
  for (int i = 3; i < argc; ++i) stunServers.emplace_back(argv[i]);
  if (runs < 1 || burstSeconds < 1) {
    std::fprintf(stderr, "usage: bench_punch [runs>=1] [burst_seconds>=1] [stun host:port ...]\n");
    return 2;
  }
  common::setLogSink([](std::string_view) {});  // the responder's lines would dominate the timing

  char tmpl[] = "/tmp/tovek-bench-punch-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const std::string dir = tmpl;
  testbackend::ServerOptions opts;
  opts.certDir = dir + "/certs";
  auto server = testbackend::Server::start(opts);
  if (!server) {
    std::fprintf(stderr, "backend: %s\n", server.error().message().c_str());
    return 1;
  }
  ::setenv("SSL_CERT_FILE", (*server)->certs().caFile.c_str(), 1);
  auto kp = pop::loadOrCreateKeypair(dir + "/keys");
  if (!kp) return 1;
  (*server)->registerDevice({"dev-bench", kp->publicKey, "rt-bench"});
  std::ofstream(dir + "/refresh_token") << "rt-bench\n";
  backend::Client client;
  client.BaseURL = (*server)->baseURL();
  client.DeviceID = "dev-bench";
  client.KeyDir = dir + "/keys";
  client.RefreshTokenFile = dir + "/refresh_token";
  client.LockFile = dir + "/refresh.lock";
  client.HTTP = std::make_shared<net::HttpsClient>(net::ClientOptions{});
  client.timedatectlPath = dir + "/no-timedatectl";

  agent::testnet::WGSocket sock;
  if (!sock.runner) return 1;
  Remotes remotes;
  agent::stunServerState stun;
  stun.Set(stunServers, "env");
  agent::punchState state;
  agent::PunchDeps deps;
  deps.listenPort = sock.port;
  deps.duration = std::chrono::seconds(burstSeconds);
  deps.client = &client;
  deps.runner = sock.runner.get();
  deps.stun = &stun;
  deps.state = &state;
  deps.serverWait = 25s;
  deps.lanCandidates = [](int port) {
    return std::vector<backend::PunchCandidate>{{"lan", "192.168.50.2:" + std::to_string(port)}};
  };

  asio::io_context io(1);
  auto [ctx, cancel] = common::Context::background().withCancel();
  asio::co_spawn(io, agent::runPunchResponder(ctx, deps), asio::detached);
  std::thread loop([&io] {
    auto guard = asio::make_work_guard(io);
    io.run();
  });

  std::vector<double> answerMs, startRate, avgRate;
  const std::string peer = *wg::hexKeyToBase64(std::string(64, 'b'));
  for (int r = 0; r < runs; ++r) {
    json::array cands;
    for (auto p : remotes.ports) cands.push_back(json::object{{"type", "stun"}, {"endpoint", "127.0.0.1:" + std::to_string(p)}});
    auto created = fmt::format("2026-01-01T{:02d}:{:02d}:{:02d}Z", r / 3600 % 24, r / 60 % 60, r % 60);
    size_t answersBefore = (*server)->posted("punch_answer").size();
    size_t completedBefore = 0;
    for (auto& v : (*server)->posted("punch_telemetry"))
      completedBefore += v.at("event_type").as_string() == "punch_completed";
    remotes.take();
    auto t0 = Clock::now();
    (*server)->addPunchOffer("dev-bench", json::object{{"peer_public_key", peer},
                                                       {"offer", json::object{{"attempt_id", "bench-" + std::to_string(r)},
                                                                              {"candidates", cands}}},
                                                       {"offer_created_at", created},
                                                       {"offer_expires_at", ""}});
    while ((*server)->posted("punch_answer").size() == answersBefore && Clock::now() - t0 < 60s)
      std::this_thread::sleep_for(200us);
    answerMs.push_back(ms(Clock::now() - t0));
    // Until the burst has ended and been reported.
    for (;;) {
      size_t completed = 0;
      for (auto& v : (*server)->posted("punch_telemetry"))
        completed += v.at("event_type").as_string() == "punch_completed";
      if (completed > completedBefore || Clock::now() - t0 > std::chrono::seconds(burstSeconds + 30)) break;
      std::this_thread::sleep_for(20ms);
    }
    std::this_thread::sleep_for(100ms);
    auto arr = remotes.take();
    if (arr.size() < 2) {
      std::fprintf(stderr, "run %d: %zu probes arrived\n", r, arr.size());
      continue;
    }
    auto first = arr.front();
    auto inFirst = std::count_if(arr.begin(), arr.end(), [&](auto t) { return t - first < 1s; });
    startRate.push_back(double(inFirst));
    avgRate.push_back(double(arr.size()) / std::chrono::duration<double>(arr.back() - first).count());
    std::printf("run %d: offer->answer %.2f ms, probes %zu (first second %ld, mean %.0f/s over %.2f s)\n", r,
                answerMs.back(), arr.size(), long(inFirst), avgRate.back(),
                std::chrono::duration<double>(arr.back() - first).count());
  }
  cancel();
  io.stop();
  loop.join();
  auto med = [](std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::printf("remote candidates %d, burst %d s, STUN servers %zu, runs %d\n", kRemote, burstSeconds,
              stunServers.size(), runs);
  std::printf("offer->answer posted: median %.2f ms (min %.2f, max %.2f)\n", med(answerMs),
              *std::min_element(answerMs.begin(), answerMs.end()), *std::max_element(answerMs.begin(), answerMs.end()));
  std::printf("probe packets/s: first second median %.0f, whole burst median %.0f\n", med(startRate), med(avgRate));
  (*server)->stop();
  std::filesystem::remove_all(dir);
  std::fflush(nullptr);
  std::_Exit(0);  // blocking-pool threads may still be winding down
}
