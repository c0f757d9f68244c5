// Datagrams from an HTTP/3 client to this tree's server over loopback, with
// at most a window of datagrams in flight so the figure is what arrives, not
// what the queues drop. Reports delivered datagrams/s, bytes/s, the share
// lost and the process CPU seconds per delivered GB.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "h3/h3.h"
#include "testbackend/testbackend.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Loopback runs a server and a client io_context on their own threads, generates certificates in a
// temp directory, listens on an ephemeral loopback port and dials it. Each accepted session gets a
// coroutine that counts incoming datagrams into the shared atomic `received`. The benchmark loop
// reads that counter to pace its sends, and treats a 50 ms stall as loss by rebasing its in-flight
// count. Afterwards it waits up to a second for stragglers and derives counters from sent,
// delivered and process CPU time.
double cpuSeconds() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

struct Loopback {
  asio::io_context serverIo, clientIo;  // one thread each, as a relay and a device would run
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> w1, w2;
  std::thread t1, t2;
  std::unique_ptr<h3::Server> server;
  std::shared_ptr<h3::Session> client;
  std::atomic<uint64_t> received{0};
  std::string dir;

  bool start() {
    char tmpl[] = "/tmp/bench-h3-XXXXXX";
    dir = ::mkdtemp(tmpl);
    auto certs = testbackend::generateCerts(dir);
    if (!certs) return false;
    ::setenv("SSL_CERT_FILE", certs->caFile.c_str(), 1);
    // Work guards keep run() from returning while nothing is queued; the destructor resets them so
    // both threads can finish.
    w1.emplace(serverIo.get_executor());
    w2.emplace(clientIo.get_executor());
    t1 = std::thread([this] { serverIo.run(); });
    t2 = std::thread([this] { clientIo.run(); });
    h3::ServerConfig cfg;
    // Port 0 takes an ephemeral port, which is read back through server->port() for the client
    // URL.
    cfg.listen = {asio::ip::make_address("127.0.0.1"), 0};
    cfg.certFile = certs->certFile;
    cfg.keyFile = certs->keyFile;
    auto s = h3::listen(
        serverIo.get_executor(), cfg, [](const h3::Request&) { return 200; },
        [this](std::shared_ptr<h3::Session> s) {
          asio::co_spawn(
              serverIo,
              [this, s]() -> asio::awaitable<void> {
                const common::Context bg = common::Context::background();
                for (;;) {
                  auto d = co_await s->receiveDatagram(bg);
                  // A falsy result ends the loop, so the coroutine finishes when the session goes
                  // away.
                  if (!d) co_return;
                  received.fetch_add(1, std::memory_order_relaxed);
                }
              },
              asio::detached);
        });
    if (!s) return false;
    server = std::move(*s);
    h3::ClientConfig cc;
    cc.url = "https://127.0.0.1:" + std::to_string(server->port()) + "/bench";
    // get() blocks this thread until the dial finishes, which works only because t2 is already
    // running clientIo.
    auto d = asio::co_spawn(clientIo, h3::dial(common::Context::background(), cc), asio::use_future).get();
    if (!d.session) return false;
    client = *d.session;
    return true;
  }

  ~Loopback() {
    // Both ends are closed first so the close work can run during the sleep, before the contexts
    // are stopped.
    if (client) client->close();
    if (server) server->close();
    std::this_thread::sleep_for(100ms);
    w1.reset();
    w2.reset();
    serverIo.stop();
    clientIo.stop();
    if (t1.joinable()) t1.join();
    if (t2.joinable()) t2.join();
    std::filesystem::remove_all(dir);
  }
};

void BM_DatagramThroughput(benchmark::State& state) {
  Loopback lb;
  if (!lb.start()) {
    state.SkipWithError("loopback session failed");
    return;
  }
  const size_t size = static_cast<size_t>(state.range(0));
  const uint64_t window = 512;
  std::vector<uint8_t> payload(size, 0xab);
  uint64_t sent = 0, lostBase = 0;
  const uint64_t before = lb.received.load();
  const double cpu0 = cpuSeconds();
  for (auto _ : state) {
    // Keep at most `window` in flight; a stall means those were lost.
    auto stallFrom = std::chrono::steady_clock::now();
    // In flight is sent minus lostBase minus arrivals since the start. With sent 1000, lostBase 0
    // and 488 arrived, that is 512, so the loop waits. If nothing arrives for 50 ms, lostBase
    // becomes 512, the count drops to 0 and sending resumes.
    while (sent - lostBase - (lb.received.load(std::memory_order_relaxed) - before) >= window) {
      if (std::chrono::steady_clock::now() - stallFrom > 50ms) {
        lostBase = sent - (lb.received.load() - before);
        break;
      }
      std::this_thread::yield();
    }
    (void)lb.client->sendDatagram(payload);
    ++sent;
  }
  // Let the last window arrive.
  auto end = std::chrono::steady_clock::now() + 1s;
  while (lb.received.load() - before < sent && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
  const double cpu = cpuSeconds() - cpu0;
  const uint64_t delivered = lb.received.load() - before;
  state.SetItemsProcessed(static_cast<int64_t>(delivered));
  state.SetBytesProcessed(static_cast<int64_t>(delivered * size));
  // min() keeps the subtraction from wrapping if more datagrams arrived than this run counted as
  // sent.
  state.counters["lost_pct"] = sent ? 100.0 * double(sent - std::min(sent, delivered)) / double(sent) : 0;
  state.counters["cpu_s_per_GB"] = delivered ? cpu / (double(delivered * size) / 1e9) : 0;
  auto st = lb.client->stats();
  state.counters["send_dropped"] = double(st.sendDropped);
}
// Each argument is the payload size in bytes; UseRealTime reports wall time rather than CPU time.
BENCHMARK(BM_DatagramThroughput)->Arg(100)->Arg(1000)->Arg(1380)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
