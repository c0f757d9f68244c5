// Relay egress beside direct connections, in one run: one TCP flow each way,
// many concurrent flows, and UDP datagrams, each through the masque runner
// (relay -> device -> target) and then straight from the device's network
// namespace to the same target sink.
//
// Layout: this process creates two private network namespaces (unshare, no
// names: they go when the process ends, however it ends), a "device" one for
// itself and an "internet" one joined by a veth pair; the target sinks run
// on a thread inside the internet one, the test egress relay on loopback in
// the device one. The device side always runs as a child process of its own
// (this program again, in a child mode), so its CPU time and memory are the
// child's alone: either the masque runner or a plain client doing the direct
// counterpart. Needs root.
//
//   bench_egress [--tcp-mib N] [--flows N] [--udp-datagrams N] [--udp-size N] [--rounds N]
//
// Each case runs --rounds times (3); the table shows the median round.
// --copy-buffer sets the runner's flow copy buffer for the single-flow cases
// (default: the runner's own, as the agent's); the concurrent-flow case runs
// with the default and with 16 KiB.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
#include <optional>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/json.hpp>

#include "common/thread.h"
#include "common/timefmt.h"
#include "masque/runner.h"
#include "masque/wire.h"
#include "testbackend/testbackend.h"
#include "testegress/testegress.h"

extern char** environ;

namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using asio::ip::tcp;
using asio::ip::udp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kDeviceAddr = "198.51.100.1";
constexpr const char* kTargetAddr = "198.51.100.2";  // documentation range: public to the target policy
constexpr std::size_t kCopyBuf = 256 * 1024;         // the runner's default flow copy buffer
constexpr const char* kRelayThread = "eb-relay";

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "bench_egress: %s\n", why.c_str());
  std::exit(1);
}

double secondsSince(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

int64_t selfCPUns() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return (int64_t(ru.ru_utime.tv_sec) + ru.ru_stime.tv_sec) * 1000000000LL +
         (int64_t(ru.ru_utime.tv_usec) + ru.ru_stime.tv_usec) * 1000LL;
}

// RssAnon in KiB of a process ("self" or a pid).
int64_t rssAnonKiB(const std::string& pid) {
  std::ifstream f("/proc/" + pid + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("RssAnon:", 0) == 0) return std::stoll(line.substr(8));
  return -1;
}

// CPU time of every live thread of a process, in ns (schedstat: run time).
int64_t processCPUns(pid_t pid) {
  int64_t sum = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream f(e.path() / "schedstat");
    int64_t ns = 0;
    if (f >> ns) sum += ns;
  }
  return sum;
}

// CPU time of this process's threads of that name, in ns.
int64_t threadsCPUns(const std::string& name) {
  int64_t sum = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(e.path() / "comm");
    std::string n;
    std::getline(comm, n);
    if (n != name) continue;
    std::ifstream f(e.path() / "schedstat");
    int64_t ns = 0;
    if (f >> ns) sum += ns;
  }
  return sum;
}

void fillPattern(std::vector<char>& buf) { testegress::pattern(0, buf.data(), buf.size()); }

// ---------------------------------------------------------------- children

int connectTCP(const char* host, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, host, &a.sin_addr);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("direct connect: " + std::string(std::strerror(errno)));
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

// Writes n bytes, half-closes and waits for the sink's close: the sink has read everything.
int directUp(const char* host, int port, uint64_t n) {
  std::vector<char> buf(kCopyBuf);
  fillPattern(buf);
  auto t0 = Clock::now();
  int64_t c0 = selfCPUns();
  int fd = connectTCP(host, port);
  for (uint64_t sent = 0; sent < n;) {
    ssize_t w = ::write(fd, buf.data(), std::min<uint64_t>(buf.size(), n - sent));
    if (w <= 0) die("direct write");
    sent += static_cast<uint64_t>(w);
  }
  ::shutdown(fd, SHUT_WR);
  while (::read(fd, buf.data(), buf.size()) > 0) {
  }
  std::printf("%llu %.9f %lld\n", static_cast<unsigned long long>(n), secondsSince(t0),
              static_cast<long long>(selfCPUns() - c0));
  return 0;
}

// Reads to the end of what the source sends.
int directDown(const char* host, int port) {
  std::vector<char> buf(kCopyBuf);
  auto t0 = Clock::now();
  int64_t c0 = selfCPUns();
  int fd = connectTCP(host, port);
  uint64_t got = 0;
  for (ssize_t r; (r = ::read(fd, buf.data(), buf.size())) > 0;) got += static_cast<uint64_t>(r);
  std::printf("%llu %.9f %lld\n", static_cast<unsigned long long>(got), secondsSince(t0),
              static_cast<long long>(selfCPUns() - c0));
  return 0;
}

// n connections opened at once (non-blocking connects), then each sends
// size bytes to the echo and reads them back; the RssAnon growth is taken
// with every connection still open.
int directMany(const char* host, int port, int n, int size) {
  int64_t rss0 = rssAnonKiB("self");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, host, &a.sin_addr);
  auto t0 = Clock::now();
  int64_t c0 = selfCPUns();
  std::vector<pollfd> pfds;
  for (int i = 0; i < n; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) break;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
      ::close(fd);
      continue;
    }
    pfds.push_back({fd, POLLOUT, 0});
  }
  int opened = 0;
  std::vector<int> open;
  std::vector<bool> done(pfds.size());
  std::size_t pending = pfds.size();
  auto deadline = Clock::now() + 30s;
  while (pending > 0 && Clock::now() < deadline) {
    std::vector<pollfd> wait;
    std::vector<std::size_t> idx;
    for (std::size_t i = 0; i < pfds.size(); ++i)
      if (!done[i]) {
        wait.push_back(pfds[i]);
        idx.push_back(i);
      }
    if (::poll(wait.data(), wait.size(), 1000) <= 0) break;
    for (std::size_t k = 0; k < wait.size(); ++k) {
      if (!wait[k].revents) continue;
      done[idx[k]] = true;
      --pending;
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(wait[k].fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err == 0) {
        ++opened;
        open.push_back(wait[k].fd);
      }
    }
  }
  double openSec = secondsSince(t0);
  std::vector<char> msg(static_cast<std::size_t>(size), 'x'), back(static_cast<std::size_t>(size));
  int echoed = 0;
  for (int fd : open) {
    int fl = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    [[maybe_unused]] ssize_t w = ::write(fd, msg.data(), msg.size());  // a short write shows as a missing echo
  }
  for (int fd : open) {
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::size_t got = 0;
    for (ssize_t r; got < back.size() && (r = ::read(fd, back.data() + got, back.size() - got)) > 0;) got += static_cast<std::size_t>(r);
    if (got == back.size()) ++echoed;
  }
  double allSec = secondsSince(t0);
  int64_t rss1 = rssAnonKiB("self");
  std::printf("%d %d %.9f %.9f %lld %lld\n", opened, echoed, openSec, allSec, static_cast<long long>(selfCPUns() - c0),
              static_cast<long long>(rss1 - rss0));
  return 0;
}

// Sends count datagrams of size bytes as fast as send() takes them.
int directUDP(const char* host, int port, int count, int size) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, host, &a.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("direct udp connect");
  std::vector<char> buf(static_cast<std::size_t>(size));
  fillPattern(buf);
  auto t0 = Clock::now();
  int64_t c0 = selfCPUns();
  int sent = 0;
  for (int i = 0; i < count; ++i)
    if (::send(fd, buf.data(), buf.size(), 0) == static_cast<ssize_t>(buf.size())) ++sent;
  std::printf("%d %.9f %lld\n", sent, secondsSince(t0), static_cast<long long>(selfCPUns() - c0));
  return 0;
}

// The device: the masque runner against the relay at origin, until stdin ends.
int deviceRunner(const std::string& origin, int copyBufferBytes) {
  asio::io_context io{1};
  masque::Config c;
  c.DeviceID = "dev-bench";
  int tokens = 0;
  c.tokenProvider = [&tokens, origin](common::Context) -> masque::Task<common::Result<backend::MasqueTokenResponse>> {
    backend::MasqueTokenResponse t;
    t.Token = "egress-token-" + std::to_string(++tokens);
    t.HTTP2RelayURL = origin;
    t.AuthHeader = {"X-Tovek-Egress-Token", t.Token};
    t.TokenExpiresAt = common::formatTimestamp(std::chrono::system_clock::now() + 1h);
    co_return t;
  };
  c.ReconnectInitialDelay = 100ms;
  c.ReconnectMaxDelay = 400ms;
  c.FlowCopyBufferBytes = copyBufferBytes;  // 0: the runner's default, as the agent's
  // Room for the concurrent-flow case beyond its count (each flow holds a
  // slot until its stream is gone).
  c.MaxSessionFlows = 4096;
  auto r = masque::NewRunner(io.get_executor(), std::move(c));
  if (!r) die("runner: " + r.error().message());
  auto runner = *r;
  auto [ctx, cancel] = common::Context::background().withCancel();
  asio::co_spawn(io, runner->Run(ctx), asio::detached);
  std::thread t([&] { io.run(); });
  char b;
  while (::read(0, &b, 1) > 0) {
  }
  // Ended by the parent: nothing of the shutdown is measured.
  std::fflush(stdout);
  ::_exit(0);
}

// ---------------------------------------------------------------- parent

struct Child {
  pid_t pid = -1;
  int in = -1;   // its stdin (write end)
  int out = -1;  // its stdout (read end)
};

Child spawn(const std::vector<std::string>& args) {
  int inp[2], outp[2];
  if (::pipe2(inp, O_CLOEXEC) != 0 || ::pipe2(outp, O_CLOEXEC) != 0) die("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, inp[0], 0);
  posix_spawn_file_actions_adddup2(&fa, outp[1], 1);
  // Nothing of this process's sockets may stay open in the child.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  std::vector<char*> argv;
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  argv.push_back(self.data());
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  Child c;
  if (posix_spawn(&c.pid, self.c_str(), &fa, nullptr, argv.data(), environ) != 0) die("spawn");
  posix_spawn_file_actions_destroy(&fa);
  ::close(inp[0]);
  ::close(outp[1]);
  c.in = inp[1];
  c.out = outp[0];
  return c;
}

// Waits for a direct child and returns what it printed.
std::string finish(Child& c, std::chrono::seconds limit = 120s) {
  std::string out;
  ::close(c.in);
  auto deadline = Clock::now() + limit;
  char buf[512];
  while (true) {
    pollfd p{c.out, POLLIN, 0};
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
    if (left <= 0 || ::poll(&p, 1, left) <= 0) {
      ::kill(c.pid, SIGKILL);
      break;
    }
    ssize_t n = ::read(c.out, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(c.out);
  int st = 0;
  ::waitpid(c.pid, &st, 0);
  return out;
}

// The target side, in the internet namespace: a TCP sink that counts to its
// client's end, a TCP source that sends a set number of bytes, a TCP echo,
// and a UDP sink that counts datagrams and notes when the first and last came.
class Sinks {
 public:
  explicit Sinks(int netnsFd) {
    std::promise<void> ready;
    thread_ = std::thread([this, netnsFd, &ready] {
      if (::setns(netnsFd, CLONE_NEWNET) != 0) die("setns internet");
      auto any = asio::ip::make_address("0.0.0.0");
      count_.emplace(io_, tcp::endpoint(any, 0));
      source_.emplace(io_, tcp::endpoint(any, 0));
      echo_.emplace(io_, tcp::endpoint(any, 0));
      udp_.emplace(io_, udp::endpoint(any, 0));
      int big = 32 << 20;
      ::setsockopt(udp_->native_handle(), SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
      for (auto* a : {&*count_, &*source_, &*echo_}) a->listen(4096);
      asio::co_spawn(io_, accept(*count_, 0), asio::detached);
      asio::co_spawn(io_, accept(*source_, 1), asio::detached);
      asio::co_spawn(io_, accept(*echo_, 2), asio::detached);
      asio::co_spawn(io_, udpLoop(), asio::detached);
      ready.set_value();
      io_.run();
    });
    ready.get_future().wait();
  }
  ~Sinks() {
    work_.reset();
    io_.stop();
    thread_.join();
  }
  uint16_t countPort() const { return count_->local_endpoint().port(); }
  uint16_t sourcePort() const { return source_->local_endpoint().port(); }
  uint16_t echoPort() const { return echo_->local_endpoint().port(); }
  uint16_t udpPort() const { return udp_->local_endpoint().port(); }
  void setSourceBytes(uint64_t n) { sourceBytes_ = n; }

  // The next connection on the count port that reached its end: bytes read.
  std::optional<uint64_t> waitCounted(std::chrono::milliseconds limit) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, limit, [&] { return !counted_.empty(); })) return std::nullopt;
    uint64_t n = counted_.front();
    counted_.erase(counted_.begin());
    return n;
  }
  struct UDPCount {
    uint64_t datagrams = 0;
    Clock::time_point first, last;
  };
  void resetUDP() {
    std::lock_guard lk(mu_);
    udpCount_ = {};
  }
  UDPCount udp() {
    std::lock_guard lk(mu_);
    return udpCount_;
  }

 private:
  asio::awaitable<void> accept(tcp::acceptor& a, int kind) {
    while (true) {
      boost::system::error_code ec;
      auto s = co_await a.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      asio::co_spawn(io_, kind == 0 ? countConn(std::move(s)) : kind == 1 ? sourceConn(std::move(s)) : echoConn(std::move(s)),
                     asio::detached);
    }
  }
  asio::awaitable<void> countConn(tcp::socket s) {
    std::vector<char> buf(kCopyBuf);
    uint64_t n = 0;
    boost::system::error_code ec;
    while (!ec) n += co_await s.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    s.close(ec);
    std::lock_guard lk(mu_);
    counted_.push_back(n);
    cv_.notify_all();
  }
  asio::awaitable<void> sourceConn(tcp::socket s) {
    std::vector<char> buf(kCopyBuf);
    boost::system::error_code ec;
    // One unbroken pattern, so that the relay's digest checks every byte.
    uint64_t off = 0;
    for (uint64_t left = sourceBytes_.load(); left > 0 && !ec; off += buf.size()) {
      std::size_t k = static_cast<std::size_t>(std::min<uint64_t>(left, buf.size()));
      testegress::pattern(off, buf.data(), k);
      co_await asio::async_write(s, asio::buffer(buf.data(), k), asio::redirect_error(asio::use_awaitable, ec));
      left -= k;
    }
    s.shutdown(tcp::socket::shutdown_send, ec);
    while (!ec) co_await s.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
  }
  asio::awaitable<void> echoConn(tcp::socket s) {
    std::vector<char> buf(4096);
    boost::system::error_code ec;
    while (true) {
      std::size_t n = co_await s.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
      if (n > 0) co_await asio::async_write(s, asio::buffer(buf.data(), n), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
    }
    s.shutdown(tcp::socket::shutdown_send, ec);
  }
  asio::awaitable<void> udpLoop() {
    std::vector<char> buf(65536);
    while (true) {
      boost::system::error_code ec;
      co_await udp_->async_receive(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
      if (ec == asio::error::operation_aborted) co_return;
      if (ec) continue;
      auto now = Clock::now();
      std::lock_guard lk(mu_);
      if (udpCount_.datagrams++ == 0) udpCount_.first = now;
      udpCount_.last = now;
    }
  }

  asio::io_context io_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::optional<tcp::acceptor> count_, source_, echo_;
  std::optional<udp::socket> udp_;
  std::atomic<uint64_t> sourceBytes_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<uint64_t> counted_;
  UDPCount udpCount_;
  std::thread thread_;
};

void sh(const std::string& cmd) {
  if (std::system((cmd + " >/dev/null").c_str()) != 0) die("failed: " + cmd);
}

struct Row {
  std::string what, via, result, cpu, memory, note;
  double key = -1;  // what the rounds are ranked by; below 0: failed
  const char* unit = "";
};

class Bench {
 public:
  Bench(uint64_t tcpBytes, int flows, int udpCount, int udpSize, int copyBuffer)
      : tcpBytes_(tcpBytes), flows_(flows), udpCount_(udpCount), udpSize_(udpSize), copyBuffer_(copyBuffer) {}

  void setUp() {
    // The device namespace is this whole process's (still single-threaded here).
    if (::unshare(CLONE_NEWNET) != 0) die("unshare: " + std::string(std::strerror(errno)) + " (needs root)");
    int inetFd = -1;
    std::thread([&] {
      if (::unshare(CLONE_NEWNET) == 0) inetFd = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    }).join();
    if (inetFd < 0) die("internet namespace");
    inetFd_ = inetFd;
    std::string inetPath = "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(inetFd);
    sh("ip link set lo up");
    sh("ip link add egb-d type veth peer name egb-i netns " + inetPath);
    sh(std::string("ip addr add ") + kDeviceAddr + "/24 dev egb-d");
    sh("ip link set egb-d up");
    sh(std::string("ip route add default via ") + kTargetAddr);
    std::thread([&] {
      if (::setns(inetFd, CLONE_NEWNET) != 0) die("setns");
      sh("ip link set lo up");
      sh(std::string("ip addr add ") + kTargetAddr + "/24 dev egb-i");
      sh("ip link set egb-i up");
    }).join();
    sinks_ = std::make_unique<Sinks>(inetFd);

    std::string tmpl = (std::filesystem::temp_directory_path() / "tovek-egress-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) die("mkdtemp");
    dir_ = tmpl;
    auto certs = testbackend::generateCerts(dir_);
    if (!certs) die(certs.error().message());
    ::setenv("SSL_CERT_FILE", certs->caFile.c_str(), 1);
    testegress::ServerOptions o;
    o.certFile = certs->certFile;
    o.keyFile = certs->keyFile;
    // Its thread takes the name, so that its CPU time can be told apart.
    std::optional<common::ThreadNameScope> name(std::in_place, kRelayThread);
    auto r = testegress::Server::start(o);
    name.reset();
    if (!r) die(r.error().message());
    relay_ = std::move(*r);
  }
  ~Bench() {
    stopDevice();
    relay_.reset();
    sinks_.reset();
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  void run(int rounds) {
    for (int i = 0; i < rounds; ++i) {
      tcpUp();
      tcpDown();
      many(0, true);
      // The same with small copy buffers: how much of a flow's memory they are.
      many(16384, false);
      udpUp();
    }
    print();
  }

 private:
  // A fresh device process per case, so each starts from the same memory.
  void startDevice(int copyBufferBytes = 0) {
    stopDevice();
    device_ = spawn({"--device", relay_->origin(), std::to_string(copyBufferBytes)});
    auto s = relay_->waitSession(lastSession_, 20s);
    if (!s) die("the device opened no control session");
    lastSession_ = s->id;
    std::this_thread::sleep_for(200ms);
  }
  void stopDevice() {
    if (device_.pid < 0) return;
    ::close(device_.in);
    ::close(device_.out);
    int st;
    ::waitpid(device_.pid, &st, 0);
    device_ = {};
  }

  std::string newFlow(const std::string& type, uint16_t port) {
    std::string id = "f" + std::to_string(++flowNo_);
    json::object f{{"type", type}, {"flow_id", id}, {"target_host", kTargetAddr}, {"target_port", port},
                   {"flow_nonce", "n-" + id}};
    if (!relay_->sendFrame(f)) die("send open");
    return id;
  }
  bool opened(const std::string& id, std::chrono::milliseconds limit = 20s) {
    auto r = relay_->waitFrame(
        [&](const json::object& o) {
          auto* t = o.if_contains("type");
          auto* f = o.if_contains("flow_id");
          return t && *t == "open_result" && f && *f == id.c_str();
        },
        limit);
    if (!r) return false;
    auto* st = r->if_contains("status");
    if (!st || *st != "ok") return false;
    return relay_->waitFlow(id, [](const testegress::FlowInfo& f) { return f.attached; }, limit).has_value();
  }
  void closeFlow(const std::string& id) {
    relay_->endFlow(id);
    relay_->waitFlow(id, [](const testegress::FlowInfo& f) { return f.requestEnded || f.closed; }, 10s);
    relay_->forgetFlow(id);
  }

  static std::string rate(double bytes, double sec) {
    char b[64];
    std::snprintf(b, sizeof b, "%.1f MB/s", bytes / sec / 1e6);
    return b;
  }
  // How much of the time each side was on a CPU: on an idle machine a side
  // near 1.0 held the others back (the runner and the relay each run on one
  // thread); on a loaded one every side is held near its share of the CPUs.
  static std::string busy(int64_t deviceNs, int64_t relayNs, double sec) {
    char b[96];
    std::snprintf(b, sizeof b, "CPU-s/s: device %.2f, relay %.2f", deviceNs / 1e9 / sec, relayNs / 1e9 / sec);
    return b;
  }
  static std::string cpuPerGB(int64_t ns, double bytes) {
    char b[64];
    std::snprintf(b, sizeof b, "%.2f s/GB", ns / 1e9 / (bytes / 1e9));
    return b;
  }

  void tcpUp() {
    const std::string what = "TCP, 1 flow, relay->target";
    startDevice(copyBuffer_);
    auto id = newFlow("open_tcp", sinks_->countPort());
    if (!opened(id)) die("tcp flow did not open");
    int64_t c0 = processCPUns(device_.pid), r0 = threadsCPUns(kRelayThread);
    auto t0 = Clock::now();
    relay_->sendFlowPattern(id, tcpBytes_);
    relay_->endFlow(id);
    auto got = sinks_->waitCounted(120s);
    double sec = secondsSince(t0);
    int64_t cpu = processCPUns(device_.pid) - c0, rcpu = threadsCPUns(kRelayThread) - r0;
    if (!got || *got != tcpBytes_) {
      rows_.push_back({what, "egress", "target got " + (got ? std::to_string(*got) : "nothing"), "", "", "FAILED"});
    } else {
      rows_.push_back({what, "egress", rate(double(tcpBytes_), sec), cpuPerGB(cpu, double(tcpBytes_)), "",
                       busy(cpu, rcpu, sec), tcpBytes_ / sec / 1e6, "MB/s"});
    }
    closeFlow(id);
    stopDevice();

    auto c = spawn({"--direct-up", kTargetAddr, std::to_string(sinks_->countPort()), std::to_string(tcpBytes_)});
    std::istringstream out(finish(c));
    unsigned long long n = 0;
    double dsec = 0;
    long long dcpu = 0;
    auto counted = sinks_->waitCounted(5s);
    if (!(out >> n >> dsec >> dcpu) || !counted || *counted != tcpBytes_)
      rows_.push_back({what, "direct", "failed", "", "", "FAILED"});
    else
      rows_.push_back({what, "direct", rate(double(n), dsec), cpuPerGB(dcpu, double(n)), "", "", n / dsec / 1e6, "MB/s"});
  }

  void tcpDown() {
    const std::string what = "TCP, 1 flow, target->relay";
    sinks_->setSourceBytes(tcpBytes_);
    startDevice(copyBuffer_);
    int64_t c0 = processCPUns(device_.pid), r0 = threadsCPUns(kRelayThread);
    auto t0 = Clock::now();
    auto id = newFlow("open_tcp", sinks_->sourcePort());
    bool ok = opened(id);
    auto f = ok ? relay_->waitFlow(id, [&](const testegress::FlowInfo& f) { return f.requestEnded || f.closed; }, 120s)
                : std::nullopt;
    double sec = secondsSince(t0);
    int64_t cpu = processCPUns(device_.pid) - c0, rcpu = threadsCPUns(kRelayThread) - r0;
    if (!f || f->receivedBytes != tcpBytes_ || f->receivedSha256 != testegress::patternSha256(tcpBytes_)) {
      rows_.push_back({what, "egress", "relay got " + (f ? std::to_string(f->receivedBytes) : "nothing"), "", "", "FAILED"});
    } else {
      rows_.push_back({what, "egress", rate(double(tcpBytes_), sec), cpuPerGB(cpu, double(tcpBytes_)), "",
                       "from the open; " + busy(cpu, rcpu, sec), tcpBytes_ / sec / 1e6, "MB/s"});
    }
    closeFlow(id);
    stopDevice();

    auto c = spawn({"--direct-down", kTargetAddr, std::to_string(sinks_->sourcePort())});
    std::istringstream out(finish(c));
    unsigned long long n = 0;
    double dsec = 0;
    long long dcpu = 0;
    if (!(out >> n >> dsec >> dcpu) || n != tcpBytes_)
      rows_.push_back({what, "direct", "failed", "", "", "FAILED"});
    else
      rows_.push_back({what, "direct", rate(double(n), dsec), cpuPerGB(dcpu, double(n)), "", "from the connect", n / dsec / 1e6,
                     "MB/s"});
  }

  struct Cycle {
    int ok = 0, echoed = 0, gone = 0;
    double openSec = 0, allSec = 0;
    int64_t cpuNs = 0, rssOpenKiB = 0;
  };
  // Opens flows_ flows at once to the echo, sends and reads back a little on
  // each, then ends them all and waits until the device has let every one go.
  Cycle manyCycle(int echoBytes) {
    Cycle c;
    int64_t c0 = processCPUns(device_.pid);
    auto t0 = Clock::now();
    std::vector<std::string> ids;
    for (int i = 0; i < flows_; ++i) ids.push_back(newFlow("open_tcp", sinks_->echoPort()));
    std::vector<std::string> live;
    for (const auto& id : ids)
      if (opened(id, 30s)) live.push_back(id);
    c.ok = static_cast<int>(live.size());
    c.openSec = secondsSince(t0);
    std::string msg(static_cast<std::size_t>(echoBytes), 'e');
    for (const auto& id : live) relay_->sendFlow(id, msg);
    for (const auto& id : live)
      if (relay_->waitFlow(id, [&](const testegress::FlowInfo& f) { return f.receivedBytes >= uint64_t(echoBytes); }, 10s))
        ++c.echoed;
    c.allSec = secondsSince(t0);
    c.cpuNs = processCPUns(device_.pid) - c0;
    c.rssOpenKiB = rssAnonKiB(std::to_string(device_.pid));
    // Ended by the relay: the device half-closes to the echo, which closes,
    // and the device ends its side; the stream is gone once both have.
    for (const auto& id : live) relay_->endFlow(id);
    for (const auto& id : ids) {
      if (relay_->waitFlow(id, [](const testegress::FlowInfo& f) { return f.closed; }, 10s)) ++c.gone;
      relay_->forgetFlow(id);
    }
    return c;
  }

  void many(int copyBufferBytes, bool direct) {
    const std::string what = "TCP, " + std::to_string(flows_) + " flows at once";
    const std::string via = copyBufferBytes ? "egress, " + std::to_string(copyBufferBytes / 1024) + " KiB copy buffers" : "egress";
    constexpr int kEchoBytes = 64;
    startDevice(copyBufferBytes);
    int64_t rss0 = rssAnonKiB(std::to_string(device_.pid));
    auto c1 = manyCycle(kEchoBytes);
    std::this_thread::sleep_for(500ms);
    int64_t rss1 = rssAnonKiB(std::to_string(device_.pid));
    // A second round on the same device: what stays after it is what a
    // long-lived agent keeps, not a one-off (no malloc_trim here).
    auto c2 = manyCycle(kEchoBytes);
    std::this_thread::sleep_for(500ms);
    int64_t rss2 = rssAnonKiB(std::to_string(device_.pid));
    char res[160], mem[128], cpus[64];
    std::snprintf(res, sizeof res, "%d/%d open in %.2f s, %d echoed by %.2f s", c1.ok, flows_, c1.openSec, c1.echoed,
                  c1.allSec);
    double n = flows_;
    std::snprintf(mem, sizeof mem, "%.1f KiB/flow; after close %.1f, after a 2nd round %.1f",
                  double(c1.rssOpenKiB - rss0) / n, double(rss1 - rss0) / n, double(rss2 - rss0) / n);
    std::snprintf(cpus, sizeof cpus, "%.3f s", c1.cpuNs / 1e9);
    bool good = true;
    for (const auto& c : {c1, c2}) good = good && c.ok == flows_ && c.echoed == flows_ && c.gone == flows_;
    rows_.push_back({what, via, res, cpus, mem, good ? "" : "FAILED (" + std::to_string(c1.gone) + " closed)",
                     good ? c1.openSec : -1, "s to open"});
    stopDevice();
    if (!direct) return;

    auto c = spawn({"--direct-many", kTargetAddr, std::to_string(sinks_->echoPort()), std::to_string(flows_),
                    std::to_string(kEchoBytes)});
    std::istringstream out(finish(c));
    int dopen = 0, decho = 0;
    double dOpenSec = 0, dAllSec = 0;
    long long dcpu = 0, drss = 0;
    if (!(out >> dopen >> decho >> dOpenSec >> dAllSec >> dcpu >> drss)) {
      rows_.push_back({what, "direct", "failed", "", "", "FAILED"});
      return;
    }
    std::snprintf(res, sizeof res, "%d/%d open in %.2f s, %d echoed by %.2f s", dopen, flows_, dOpenSec, decho, dAllSec);
    std::snprintf(mem, sizeof mem, "%.1f KiB/conn", double(drss) / flows_);
    std::snprintf(cpus, sizeof cpus, "%.3f s", dcpu / 1e9);
    good = dopen == flows_ && decho == dopen;
    rows_.push_back({what, "direct", res, cpus, mem, good ? "" : "FAILED", good ? dOpenSec : -1, "s to open"});
  }

  void udpUp() {
    char what[64];
    std::snprintf(what, sizeof what, "UDP, %d x %d B, relay->target", udpCount_, udpSize_);
    auto result = [&](const Sinks::UDPCount& u, int sent, int64_t cpuNs, std::string via, std::string note) {
      char res[128], cpus[64];
      double span = std::chrono::duration<double>(u.last - u.first).count();
      double dps = u.datagrams > 1 && span > 0 ? double(u.datagrams - 1) / span : 0;
      std::snprintf(res, sizeof res, "%.0f datagrams/s, %llu/%d arrived", dps, static_cast<unsigned long long>(u.datagrams), sent);
      std::snprintf(cpus, sizeof cpus, "%.2f us/datagram", u.datagrams ? cpuNs / 1e3 / double(u.datagrams) : 0.0);
      rows_.push_back({what, std::move(via), res, cpus, "", u.datagrams ? note : "FAILED", u.datagrams ? dps : -1,
                       "datagrams/s"});
    };
    // Waits until the sink has everything or nothing more came for a while.
    auto settle = [&] {
      uint64_t last = ~0ULL;
      auto deadline = Clock::now() + 60s;
      while (Clock::now() < deadline) {
        std::this_thread::sleep_for(300ms);
        auto n = sinks_->udp().datagrams;
        if (n == static_cast<uint64_t>(udpCount_) || n == last) break;
        last = n;
      }
      return sinks_->udp();
    };

    startDevice(copyBuffer_);
    auto id = newFlow("open_udp", sinks_->udpPort());
    if (!opened(id)) die("udp flow did not open");
    std::vector<char> payload(static_cast<std::size_t>(udpSize_));
    fillPattern(payload);
    auto cap = masque::encodeDatagramCapsule(
        masque::ByteView(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()));
    std::string batch;
    constexpr int kBatch = 1000;
    for (int i = 0; i < kBatch; ++i) batch.append(cap.begin(), cap.end());
    sinks_->resetUDP();
    int64_t c0 = processCPUns(device_.pid), r0 = threadsCPUns(kRelayThread);
    auto t0 = Clock::now();
    int sent = 0;
    for (; sent + kBatch <= udpCount_; sent += kBatch) relay_->sendFlow(id, batch);
    if (sent < udpCount_) {
      relay_->sendFlow(id, batch.substr(0, cap.size() * static_cast<std::size_t>(udpCount_ - sent)));
      sent = udpCount_;
    }
    auto u = settle();
    int64_t cpu = processCPUns(device_.pid) - c0, rcpu = threadsCPUns(kRelayThread) - r0;
    // Busy shares over the time the datagrams took, not the settling wait.
    double sec = std::chrono::duration<double>(u.last - t0).count();
    result(u, sent, cpu, "egress", busy(cpu, rcpu, sec));
    closeFlow(id);
    stopDevice();

    sinks_->resetUDP();
    auto c = spawn({"--direct-udp", kTargetAddr, std::to_string(sinks_->udpPort()), std::to_string(udpCount_),
                    std::to_string(udpSize_)});
    std::istringstream out(finish(c));
    int dsent = 0;
    double dsec = 0;
    long long dcpu = 0;
    if (!(out >> dsent >> dsec >> dcpu)) {
      rows_.push_back({what, "direct", "failed", "", "", "FAILED"});
      return;
    }
    result(settle(), dsent, dcpu, "direct", "");
  }

  // One row per case and path: the round with the median figure, its range in the note.
  std::vector<Row> medians() const {
    std::vector<std::pair<std::string, std::string>> order;
    for (const auto& r : rows_)
      if (std::find(order.begin(), order.end(), std::pair(r.what, r.via)) == order.end()) order.emplace_back(r.what, r.via);
    std::vector<Row> out;
    for (const auto& [what, via] : order) {
      std::vector<Row> good, bad;
      for (const auto& r : rows_)
        if (r.what == what && r.via == via) (r.key < 0 ? bad : good).push_back(r);
      if (good.empty()) {
        out.push_back(bad.front());
        out.back().note = "every round FAILED";
        continue;
      }
      std::size_t failed = bad.size();
      std::sort(good.begin(), good.end(), [](const Row& a, const Row& b) { return a.key < b.key; });
      Row m = good[good.size() / 2];
      char range[160];
      const char* fmt = good.back().key >= 100 ? "median of %zu (%.0f-%.0f %s)%s" : "median of %zu (%.3g-%.3g %s)%s";
      std::snprintf(range, sizeof range, fmt, good.size(), good.front().key, good.back().key,
                    m.unit, failed ? (", " + std::to_string(failed) + " more FAILED").c_str() : "");
      m.note = m.note.empty() ? range : std::string(range) + "; " + m.note;
      out.push_back(m);
    }
    return out;
  }

  void print() {
    auto rows = medians();
    std::size_t w[5] = {4, 3, 6, 10, 6};
    for (const auto& r : rows) {
      w[0] = std::max(w[0], r.what.size());
      w[1] = std::max(w[1], r.via.size());
      w[2] = std::max(w[2], r.result.size());
      w[3] = std::max(w[3], r.cpu.size());
      w[4] = std::max(w[4], r.memory.size());
    }
    auto line = [&](const std::string& a, const std::string& b, const std::string& c, const std::string& d,
                    const std::string& e, const std::string& f) {
      std::printf("| %-*s | %-*s | %-*s | %-*s | %-*s | %s\n", int(w[0]), a.c_str(), int(w[1]), b.c_str(), int(w[2]),
                  c.c_str(), int(w[3]), d.c_str(), int(w[4]), e.c_str(), f.c_str());
    };
    line("Case", "Via", "Result", "Device CPU", "Memory", "");
    line(std::string(w[0], '-'), std::string(w[1], '-'), std::string(w[2], '-'), std::string(w[3], '-'),
         std::string(w[4], '-'), "");
    for (const auto& r : rows) line(r.what, r.via, r.result, r.cpu, r.memory, r.note);
    std::fflush(stdout);
  }

  uint64_t tcpBytes_;
  int flows_, udpCount_, udpSize_;
  int copyBuffer_;  // the single-flow cases' copy buffer; 0: the runner's default
  int inetFd_ = -1;  // holds the internet namespace for the whole run
  std::string dir_;
  std::unique_ptr<Sinks> sinks_;
  std::unique_ptr<testegress::Server> relay_;
  Child device_;
  uint64_t lastSession_ = 0;
  int flowNo_ = 0;
  std::vector<Row> rows_;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  auto num = [&](std::size_t i) { return i < a.size() ? std::stoll(a[i]) : (die("missing argument"), 0LL); };
  if (!a.empty() && (a[0] == "--device" || a[0].rfind("--direct-", 0) == 0)) {
    // A child: ends with its parent.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (a[0] == "--device" && a.size() == 3) return deviceRunner(a[1], int(num(2)));
    if (a[0] == "--direct-up" && a.size() == 4) return directUp(a[1].c_str(), int(num(2)), uint64_t(num(3)));
    if (a[0] == "--direct-down" && a.size() == 3) return directDown(a[1].c_str(), int(num(2)));
    if (a[0] == "--direct-many" && a.size() == 5) return directMany(a[1].c_str(), int(num(2)), int(num(3)), int(num(4)));
    if (a[0] == "--direct-udp" && a.size() == 5) return directUDP(a[1].c_str(), int(num(2)), int(num(3)), int(num(4)));
    die("bad child arguments");
  }
  uint64_t tcpMiB = 256;
  int flows = 1000, udpCount = 200000, udpSize = 256, rounds = 3, copyBuffer = 0;
  for (std::size_t i = 0; i < a.size(); i += 2) {
    if (a[i] == "--tcp-mib") tcpMiB = uint64_t(num(i + 1));
    else if (a[i] == "--flows") flows = int(num(i + 1));
    else if (a[i] == "--udp-datagrams") udpCount = int(num(i + 1));
    else if (a[i] == "--udp-size") udpSize = int(num(i + 1));
    else if (a[i] == "--rounds") rounds = int(num(i + 1));
    else if (a[i] == "--copy-buffer") copyBuffer = int(num(i + 1));
    else {
      std::fprintf(stderr, "usage: bench_egress [--tcp-mib N] [--flows N] [--udp-datagrams N] [--udp-size N] [--rounds N]\n"
                           "                    [--copy-buffer BYTES]\n");
      return 2;
    }
  }
  // Bounded: every case is limited in count, and the whole run in time.
  if (tcpMiB < 1 || tcpMiB > 4096 || flows < 1 || flows > 4000 || udpCount < 1 || udpCount > 2000000 || udpSize < 1 ||
      udpSize > 1200 || rounds < 1 || rounds > 20 ||
      copyBuffer < 0 || copyBuffer > (16 << 20))
    die("out of range: --tcp-mib 1..4096, --flows 1..4000, --udp-datagrams 1..2000000, --udp-size 1..1200, --rounds 1..20, --copy-buffer 0..16 MiB");
  if (::geteuid() != 0) die("needs root (it creates network namespaces)");
  ::alarm(900);
  // Two descriptors per connection on the target side, plus the relay's.
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &rl);
  if (rl.rlim_cur < rlim_t(flows) * 2 + 256) die("the descriptor limit is too low for --flows");
  ::signal(SIGPIPE, SIG_IGN);
  Bench b(tcpMiB << 20, flows, udpCount, udpSize, copyBuffer);
  b.setUp();
  std::printf("# relay egress (masque runner, own process) against direct from the device namespace; "
              "target %s across a veth pair\n", kTargetAddr);
  std::fflush(stdout);
  b.run(rounds);
  return 0;
}
