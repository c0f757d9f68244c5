#pragma once
// Helpers shared by the test programs; nothing in the agent uses them.

#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/command.h"
#include "common/context.h"

namespace common::test {

// Polls cond every 20 ms for at most limit (a hang detector, not a timing check).
template <class F>
bool eventually(F cond, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return cond();
}

// CI=true: there a missing prerequisite is a failure, never a skip.
inline bool inCI() {
  const char* ci = std::getenv("CI");
  return ci && std::string_view(ci) == "true";
}

// As root, moves the process into a network namespace of its own with its loopback up: the
// namespace goes when the process ends. Call before any thread starts, so that every thread
// and child shares it. False (with the reason on stderr) when that fails; without root the
// process stays where it is.
inline bool enterPrivateNetnsAsRoot() {
  if (::geteuid() != 0) return true;
  if (::unshare(CLONE_NEWNET) != 0) {
    std::perror("unshare");
    return false;
  }
  auto r = runCommand(Context::background(), "ip", {"link", "set", "lo", "up"});
  if (r.error) {
    std::fprintf(stderr, "ip link set lo up: %s\n", r.output.c_str());
    return false;
  }
  return true;
}

// Moves the calling process (a forked child) into network and mount
// namespaces of its own, loopback up, with /etc/resolv.conf naming 127.0.0.1
// only (5 s per try, 2 tries): resolver tests then meet a DNS server of their
// own, never the host's. False, with the reason on stderr, when that fails.
inline bool enterNamespacesWithLocalResolver() {
  if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
    std::perror("unshare");
    return false;
  }
  ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
  char conf[] = "/tmp/resolv-XXXXXX";
  int fd = ::mkstemp(conf);
  if (fd < 0) {
    std::perror("mkstemp");
    return false;
  }
  const char text[] = "nameserver 127.0.0.1\noptions timeout:5 attempts:2\n";
  (void)!::write(fd, text, sizeof text - 1);
  ::close(fd);
  const bool bound = ::mount(conf, "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0;
  if (!bound) std::perror("bind resolv.conf");
  ::unlink(conf);
  if (!bound) return false;
  runCommand(Context::background(), "ip", {"link", "set", "lo", "up"});
  return true;
}

// A script named `name` in dir, put first in PATH until this goes, that notes
// its pid and then sleeps: it stands in for a system command hung in the
// kernel (an ip on the rtnl lock, an iptables on the xtables lock).
class HungCommandShim {
 public:
  HungCommandShim(const std::string& dir, const std::string& name) : pidFile_(dir + "/" + name + ".pids") {
    const std::string path = dir + "/" + name;
    std::ofstream(path) << "#!/bin/sh\necho $$ >> " << pidFile_ << "\nexec sleep 30\n";
    ::chmod(path.c_str(), 0755);
    const char* old = std::getenv("PATH");
    oldPath_ = old ? old : "/usr/sbin:/usr/bin:/sbin:/bin";
    ::setenv("PATH", (dir + ":" + oldPath_).c_str(), 1);
  }
  ~HungCommandShim() { ::setenv("PATH", oldPath_.c_str(), 1); }
  HungCommandShim(const HungCommandShim&) = delete;
  HungCommandShim& operator=(const HungCommandShim&) = delete;

  // Every start so far, in order.
  std::vector<pid_t> pids() const {
    std::vector<pid_t> out;
    std::ifstream in(pidFile_);
    for (pid_t p; in >> p;) out.push_back(p);
    return out;
  }
  // Not yet reaped counts as alive: kill(2) reaches a zombie too.
  static bool alive(pid_t p) { return p > 0 && (::kill(p, 0) == 0 || errno != ESRCH); }
  bool latestAlive() const {
    auto p = pids();
    return !p.empty() && alive(p.back());
  }

 private:
  std::string pidFile_, oldPath_;
};

// Runs io to its end with a 10 ms timer ticking until done(); returns how
// many ticks saw busy(). Any at all shows the loop kept turning meanwhile.
template <class Done, class Busy>
int runCountingTicks(boost::asio::io_context& io, Done done, Busy busy) {
  int busyTicks = 0;
  boost::asio::steady_timer tick(io);
  std::function<void()> arm = [&] {
    tick.expires_after(std::chrono::milliseconds(10));
    tick.async_wait([&](boost::system::error_code ec) {
      if (ec || done()) return;
      if (busy()) ++busyTicks;
      arm();
    });
  };
  arm();
  io.run();
  return busyTicks;
}

}  // namespace common::test
