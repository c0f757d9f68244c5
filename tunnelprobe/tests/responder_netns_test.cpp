// The responder on an interface address, as in the agent: a network
// namespace of the test's own whose loopback holds 10.64.0.5/10 (the dummy
// link type is not available on every kernel).
// Needs root; the namespace is always removed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>

#include <thread>

#include "common/command.h"
#include "probe_util.h"
#include "tunnelprobe/responder.h"

namespace {

using namespace probetest;
using common::Context;

class Netns {
 public:
  explicit Netns(std::string name) : name_(std::move(name)) {}
  ~Netns() {
    if (created_) run({"netns", "del", name_});
  }
  // ip -n <ns> args...
  ::testing::AssertionResult ip(std::vector<std::string> args) {
    args.insert(args.begin(), {"-n", name_});
    return run(args);
  }
  ::testing::AssertionResult create() {
    auto r = run({"netns", "add", name_});
    created_ = bool(r);
    return r;
  }
  // Runs fn on a thread that has entered the namespace.
  void inside(const std::function<void()>& fn) {
    std::thread t([&] {
      int fd = open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0) << strerror(errno);
      int rc = setns(fd, CLONE_NEWNET);
      close(fd);
      ASSERT_EQ(rc, 0) << strerror(errno);
      fn();
    });
    t.join();
  }

 private:
  static ::testing::AssertionResult run(const std::vector<std::string>& args) {
    auto r = common::runCommand(Context::background(), "ip", args);
    if (r.error) return ::testing::AssertionFailure() << common::commandLine("ip", args) << ": " << r.output;
    return ::testing::AssertionSuccess();
  }
  std::string name_;
  bool created_ = false;
};

bool canBind(const std::string& ip, uint16_t port) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  auto sa = endpoint(ip, port);
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  close(fd);
  return ok;
}

class ResponderNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to create a network namespace";
    ASSERT_TRUE(ns_.create());
    ASSERT_TRUE(ns_.ip({"addr", "add", "10.64.0.5/10", "dev", "lo"}));
    ASSERT_TRUE(ns_.ip({"addr", "add", "10.64.0.6/10", "dev", "lo"}));
    ASSERT_TRUE(ns_.ip({"link", "set", "lo", "up"}));
  }
  Netns ns_{"tovek-tp-" + std::to_string(getpid())};
};

TEST_F(ResponderNetnsTest, BindsTheInterfaceAddressItselfAndAnswers) {
  ns_.inside([] {
    LogCapture log;
    auto [ctx, cancel] = Context::background().withCancel();
    auto r = tunnelprobe::Start(ctx, "10.64.0.5/10");
    ASSERT_TRUE(r) << r.error().message();

    Client c;
    c.sendTo(probe({8, 7, 6, 5, 4, 3, 2, 1}), endpoint("10.64.0.5", 51901));
    sockaddr_in from{};
    EXPECT_EQ(c.recv(&from), (Bytes{'T', 'O', 'V', 'E', 'K', 'H', 'P', 'B', 1, 2, 8, 7, 6, 5, 4, 3, 2, 1}));
    EXPECT_EQ(text(from), "10.64.0.5:51901");

    // Bound to the host address, not the network or the wildcard: the
    // neighbour address keeps its port 51901 free.
    EXPECT_TRUE(canBind("10.64.0.6", 51901));
    EXPECT_FALSE(canBind("10.64.0.5", 51901));
    EXPECT_FALSE(canBind("0.0.0.0", 51901));
    EXPECT_EQ(log.lines().front(), "[device-agent] tunnel probe responder listening addr=10.64.0.5:51901");

    cancel();
    EXPECT_TRUE(canBind("10.64.0.5", 51901));
  });
}

TEST_F(ResponderNetnsTest, AddressNotOnAnyInterfaceFailsToBind) {
  ns_.inside([] {
    auto r = tunnelprobe::Start(Context::background(), "192.0.2.1/24");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "bind tunnel probe responder on 192.0.2.1:51901: cannot assign requested address");
  });
}

}  // namespace
