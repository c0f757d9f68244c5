// Runs the DNS proxy alone against the nameservers of a resolv.conf file,
// for load tools such as dnsperf; stops at SIGINT or SIGTERM and prints the
// proxy's counters.
//   bench_dnsproxy LISTEN RESOLV_CONF ALLOWED_PREFIX [MAX_CONCURRENT]
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <boost/json/serialize.hpp>

#include "common/context.h"
#include "dnsproxy/proxy.h"
#include "dnsproxy/upstream.h"

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s LISTEN RESOLV_CONF ALLOWED_PREFIX [MAX_CONCURRENT]\n", argv[0]);
    return 2;
  }
  std::string listen = argv[1];
  int limit = argc > 4 ? std::atoi(argv[4]) : 0;

  // Signals are taken with sigwait, so every thread starts with them blocked.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  std::string host = listen.substr(0, listen.rfind(':'));
  if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  auto resolver = dnsproxy::NewResolver("", {}, argv[2], {host}, std::chrono::seconds(2));
  if (!resolver) {
    std::fprintf(stderr, "resolver: %s\n", resolver.error().message().c_str());
    return 1;
  }
  auto proxy = dnsproxy::Start(common::Context::background(), listen, {argv[3]}, *resolver,
                               std::chrono::seconds(6), limit);
  if (!proxy) {
    std::fprintf(stderr, "start: %s\n", proxy.error().message().c_str());
    return 1;
  }
  std::printf("listening on %s\n", (*proxy)->ListenAddress().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  auto snap = (*proxy)->Snapshot();
  (void)(*proxy)->Close();
  std::printf("%s\n", boost::json::serialize(dnsproxy::toJSON(snap)).c_str());
  return 0;
}
