#pragma once
// Helpers shared by the test programs; nothing in the agent uses them.

#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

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

}  // namespace common::test
