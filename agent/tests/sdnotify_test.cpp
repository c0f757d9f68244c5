// The service manager's notification protocol. NotifyListener stands in for
// systemd: an AF_UNIX datagram socket (in a temporary directory, or an
// abstract name) that records what arrives, as PID 1 does with the socket it
// names in NOTIFY_SOCKET.
#include "agent/sdnotify.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "common/context.h"
#include "common/fd.h"
#include "common/testing.h"
#include "wg/runner.h"
#include "wg/tests/mem_device.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using agent::Notifier;

std::string uniqueName(const char* what) {
  static std::atomic<int> n{0};
  return std::string("tovek-sdnotify-test-") + what + "-" + std::to_string(::getpid()) + "-" + std::to_string(n++);
}

// Stands in for systemd's notify socket.
class NotifyListener {
 public:
  // A socket file in a fresh temporary directory.
  NotifyListener() {
    char tmpl[] = "/tmp/tovek-sdnotify-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    name_ = dir_ + "/notify";
    bindTo(name_, false);
  }
  // An abstract name: NOTIFY_SOCKET spells it with a leading '@'.
  struct Abstract {};
  explicit NotifyListener(Abstract) {
    std::string n = uniqueName("abstract");
    bindTo(n, true);
    name_ = "@" + n;
  }
  ~NotifyListener() {
    fd_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // What NOTIFY_SOCKET would hold.
  const std::string& name() const { return name_; }

  // The next datagram, or nothing within limit.
  std::optional<std::string> next(std::chrono::milliseconds limit = 5s) {
    pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, int(limit.count())) != 1) return std::nullopt;
    char buf[4096];
    ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    return std::string(buf, size_t(n));
  }
  // Everything queued now.
  std::vector<std::string> drain() {
    std::vector<std::string> out;
    while (auto m = next(0ms)) out.push_back(*m);
    return out;
  }
  // Collects datagrams for a while.
  std::vector<std::string> collect(std::chrono::milliseconds d) {
    std::vector<std::string> out;
    auto end = std::chrono::steady_clock::now() + d;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left <= 0ms) break;
      if (auto m = next(left)) out.push_back(*m);
    }
    return out;
  }
  void shrinkQueue() {
    int small = 1;  // the kernel rounds it up to its minimum
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  }

 private:
  void bindTo(const std::string& n, bool abstract) {
    fd_.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(fd_);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    size_t off = abstract ? 1 : 0;
    std::memcpy(a.sun_path + off, n.data(), n.size());
    socklen_t len = socklen_t(offsetof(sockaddr_un, sun_path) + off + n.size() + (abstract ? 0 : 1));
    ASSERT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), len), 0) << std::strerror(errno);
  }

  std::string dir_;
  std::string name_;
  common::UniqueFd fd_;
};

TEST(Notifier, EachMessageArrivesAsOneDatagram) {
  NotifyListener sd;
  Notifier n(sd.name());
  ASSERT_TRUE(n.enabled());
  n.ready();
  n.status("peers=12 relay=configured");
  n.watchdog();
  n.stopping();
  // A line feed would make the rest a separate assignment.
  n.status("two\nlines");
  EXPECT_EQ(sd.next(), "READY=1");
  EXPECT_EQ(sd.next(), "STATUS=peers=12 relay=configured");
  EXPECT_EQ(sd.next(), "WATCHDOG=1");
  EXPECT_EQ(sd.next(), "STOPPING=1");
  EXPECT_EQ(sd.next(), "STATUS=two lines");
  EXPECT_EQ(sd.next(100ms), std::nullopt);
}

TEST(Notifier, AbstractNameWithLeadingAt) {
  NotifyListener sd{NotifyListener::Abstract{}};
  Notifier n(sd.name());
  ASSERT_TRUE(n.enabled());
  n.ready();
  EXPECT_EQ(sd.next(), "READY=1");
}

TEST(Notifier, SilentWithoutAManagersSocket) {
  NotifyListener sd;
  {
    Notifier n(sd.name());
    ASSERT_TRUE(n.enabled());
    n.watchdog();
    EXPECT_EQ(sd.next(), "WATCHDOG=1");
  }
  // No NOTIFY_SOCKET, or one that is not the manager's.
  for (const char* value : {"", "relative/notify", "vsock:2:1234"}) {
    SCOPED_TRACE(value);
    Notifier n(value);
    EXPECT_FALSE(n.enabled());
    n.ready();
    n.stopping();
    n.status("x");
    n.watchdog();
  }
  EXPECT_EQ(sd.next(100ms), std::nullopt);
}

TEST(Notifier, NameTooLongForAnAddressIsSilent) {
  EXPECT_FALSE(Notifier("/" + std::string(sizeof(sockaddr_un::sun_path), 'x')).enabled());
  EXPECT_FALSE(Notifier("@" + std::string(sizeof(sockaddr_un::sun_path), 'x')).enabled());
  // The longest that fits: the path with its terminator, the abstract name without one.
  EXPECT_TRUE(Notifier("/" + std::string(sizeof(sockaddr_un::sun_path) - 2, 'x')).enabled());
  EXPECT_TRUE(Notifier("@" + std::string(sizeof(sockaddr_un::sun_path) - 1, 'x')).enabled());
}

TEST(Notifier, SendsNeverBlockAndFailuresAreNotFatal) {
  // Nobody listening yet: the sends fail and are ignored.
  char tmpl[] = "/tmp/tovek-sdnotify-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  Notifier gone(dir + "/nobody");
  ASSERT_TRUE(gone.enabled());
  gone.ready();
  gone.watchdog();
  std::filesystem::remove_all(dir);

  // A manager that stops reading: its queue fills, and the sender must not
  // wait for room (that would wedge the control loop). Bounded count; the
  // future's limit only detects a hang.
  NotifyListener sd;
  sd.shrinkQueue();
  Notifier n(sd.name());
  auto flood = std::async(std::launch::async, [&] {
    for (int i = 0; i < 5000; ++i) n.watchdog();
  });
  ASSERT_EQ(flood.wait_for(30s), std::future_status::ready) << "a send blocked on a full queue";
  // Once the manager reads again, later messages get through.
  sd.drain();
  n.stopping();
  EXPECT_EQ(sd.next(), "STOPPING=1");
}

TEST(WatchdogPingInterval, FromTheEnvironmentValues) {
  const pid_t self = 4242;
  struct Case {
    const char* name;
    const char* usec;
    const char* pid;
    std::optional<std::chrono::microseconds> want;
  };
  const Case cases[] = {
      {"unset", nullptr, nullptr, std::nullopt},
      {"unset with a pid", nullptr, "4242", std::nullopt},
      {"empty", "", nullptr, std::nullopt},
      {"garbage", "thirty", nullptr, std::nullopt},
      {"trailing garbage", "30000000s", nullptr, std::nullopt},
      {"negative", "-30000000", nullptr, std::nullopt},
      {"zero is off", "0", nullptr, std::nullopt},
      {"infinity", "18446744073709551615", nullptr, std::nullopt},
      {"past int64", "9223372036854775808", nullptr, std::nullopt},
      {"half of 30 s", "30000000", nullptr, 15s},
      {"odd microseconds round down", "1001", nullptr, std::chrono::microseconds(500)},
      {"one microsecond still pings", "1", nullptr, std::chrono::microseconds(1)},
      {"our pid", "30000000", "4242", 15s},
      {"another pid", "30000000", "4243", std::nullopt},
      {"pid garbage", "30000000", "abc", std::nullopt},
      {"pid zero", "30000000", "0", std::nullopt},
      {"pid empty", "30000000", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(agent::watchdogPingInterval(c.usec, c.pid, self), c.want);
  }
}

// One io_context on a thread of its own, as the agent's control loop.
struct Loop {
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::thread thread{[this] { io.run(); }};
  ~Loop() {
    work.reset();
    io.stop();
    thread.join();
  }
};

size_t countOf(const std::vector<std::string>& msgs, const std::string& m) {
  return size_t(std::count(msgs.begin(), msgs.end(), m));
}

TEST(WatchdogPings, StopWhileTheLoopIsWedgedAndResumeAfter) {
  NotifyListener sd;
  Notifier n(sd.name());
  auto [ctx, cancel] = common::Context::background().withCancel();
  std::atomic<bool> finished{false};
  Loop loop;
  // WATCHDOG_USEC=200000: a ping every 100 ms.
  auto every = agent::watchdogPingInterval("200000", nullptr, ::getpid());
  ASSERT_EQ(every, 100ms);
  asio::co_spawn(loop.io, agent::runWatchdogPings(ctx, n, *every), [&](std::exception_ptr) { finished = true; });

  // Running loop: pings keep coming (about 10 a second; at least 3 in 1.5 s
  // allows for a slow machine, none would be the fault).
  auto running = sd.collect(1500ms);
  EXPECT_GE(countOf(running, "WATCHDOG=1"), 3u);
  EXPECT_EQ(countOf(running, "WATCHDOG=1"), running.size());

  // Wedge the loop's only thread; whatever was sent before it wedged is
  // already queued and drained, so nothing may arrive afterwards.
  std::promise<void> release;
  std::atomic<bool> wedged{false};
  asio::post(loop.io, [&, f = release.get_future().share()] {
    wedged = true;
    f.wait();
  });
  ASSERT_TRUE(common::test::eventually([&] { return wedged.load(); }));
  sd.drain();
  auto whileWedged = sd.collect(1000ms);  // ten intervals
  EXPECT_TRUE(whileWedged.empty()) << whileWedged.size() << " pings from a wedged loop";

  release.set_value();
  auto after = sd.collect(1500ms);
  EXPECT_GE(countOf(after, "WATCHDOG=1"), 3u);

  // The end of the context ends the loop and its pings.
  cancel();
  ASSERT_TRUE(common::test::eventually([&] { return finished.load(); }));
  sd.drain();
  EXPECT_TRUE(sd.collect(500ms).empty());
}

TEST(StatusUpdates, SentAtOnceAndThenOnlyWhenChanged) {
  NotifyListener sd;
  Notifier n(sd.name());
  auto [ctx, cancel] = common::Context::background().withCancel();
  std::mutex mu;
  std::vector<std::string> script = {"peers=1 relay=none", "peers=1 relay=none", "peers=2 relay=none",
                                     "peers=2 relay=none", "peers=1 relay=none"};
  std::atomic<size_t> calls{0};
  auto describe = [&]() -> asio::awaitable<std::string> {
    std::lock_guard lk(mu);
    size_t i = calls++;
    co_return script[std::min(i, script.size() - 1)];
  };
  std::atomic<bool> finished{false};
  Loop loop;
  asio::co_spawn(loop.io, agent::runStatusUpdates(ctx, n, describe, 20ms),
                 [&](std::exception_ptr) { finished = true; });
  EXPECT_EQ(sd.next(), "STATUS=peers=1 relay=none");
  EXPECT_EQ(sd.next(), "STATUS=peers=2 relay=none");
  EXPECT_EQ(sd.next(), "STATUS=peers=1 relay=none");
  // Several more rounds of the same text send nothing.
  ASSERT_TRUE(common::test::eventually([&] { return calls.load() >= script.size() + 5; }));
  EXPECT_EQ(sd.next(100ms), std::nullopt);
  cancel();
  EXPECT_TRUE(common::test::eventually([&] { return finished.load(); }));
}

// A device holding n peers with an allowed IP each.
void setPeers(wg::testdev::MemDevice& d, int n) {
  std::vector<wg::Peer> peers;
  for (int i = 0; i < n; ++i)
    peers.push_back({fmt::format("{:064x}", i + 1), "", "10.180.0." + std::to_string(i + 2) + "/32"});
  ASSERT_TRUE(d.runner->ApplyPeers(peers));
}

TEST(AgentStatusText, PeersCountedAtTheirOwnPace) {
  std::atomic<bool> failing{false};
  wg::testdev::MemDevice device;
  setPeers(device, 2);
  device.setOnRead([&]() -> common::Status {
    if (failing) return common::fail("device busy");
    return {};
  });
  auto* runner = device.runner.get();
  // A blocking-pool worker lets go of the loop's executor only after it has
  // resumed the caller, so a loop destroyed right after an offloaded call may
  // be touched after its end. The agent's loop lives for the process; so does
  // this one.
  static Loop& loop = *new Loop;
  auto ask = [&](const std::function<asio::awaitable<std::string>()>& d) {
    return asio::co_spawn(loop.io, d(), asio::use_future).get();
  };

  EXPECT_EQ(ask(agent::agentStatusDescriber(nullptr, 0s)), "userspace wireguard off");

  // The relay word follows the transports' records.
  struct RelayCase {
    const char* name;
    bool ws, quic, refused;
    const char* word;
  };
  for (const RelayCase& c : std::vector<RelayCase>{{"WebSocket up", true, false, false, "connected"},
                                                   {"both up", true, true, false, "connected+quic"},
                                                   {"QUIC alone", false, true, false, "quic"},
                                                   {"token refused", false, false, true, "refused"},
                                                   {"dialling", false, false, false, "connecting"}}) {
    wg::RelayStats r;
    r.websocket.connected = c.ws;
    r.quic.connected = c.quic;
    r.websocket.tokenRefused = c.refused;
    EXPECT_EQ(agent::relayStateWord(r), c.word) << c.name;
  }
  EXPECT_EQ(agent::relayStateWord(std::nullopt), "none");

  // Recounted on every call when the pace allows it.
  auto eager = agent::agentStatusDescriber(runner, 0s);
  EXPECT_EQ(ask(eager), "peers=2 relay=none");
  setPeers(device, 3);
  EXPECT_EQ(ask(eager), "peers=3 relay=none");
  // A failed dump keeps the last count.
  failing = true;
  EXPECT_EQ(ask(eager), "peers=3 relay=none");

  // Before any dump worked the count is unknown; with a slow pace the device
  // is dumped once, not per call.
  auto slow = agent::agentStatusDescriber(runner, std::chrono::hours(1));
  EXPECT_EQ(ask(slow), "peers=? relay=none");
  failing = false;
  size_t before = device.readCount();
  EXPECT_EQ(ask(slow), "peers=? relay=none");
  EXPECT_EQ(device.readCount(), before);
}

}  // namespace
