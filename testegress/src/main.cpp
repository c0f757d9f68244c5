// tovek-test-egress: the test egress relay as a program, for end-to-end
// scripts. It admits any device that presents a token, pings the newest
// control session every second and prints one JSON line with its origin.
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "testegress/testegress.h"

namespace {

constexpr const char* kUsage = R"(usage: tovek-test-egress --cert FILE --key FILE [--listen ADDR]

Serves the device control session (/device/session), flow attaches
(/device/flows/ID) and the packet stream (/device/connect-ip/packets) over
HTTPS on ADDR (default 127.0.0.1) and a free port. Prints
{"origin":"https://ADDR:PORT"} once listening. Stops on SIGINT or SIGTERM.
)";

volatile sig_atomic_t gStop = 0;

}  // namespace

int main(int argc, char** argv) {
  testegress::ServerOptions o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "tovek-test-egress: %s needs a value\n\n%s", a.c_str(), kUsage);
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--cert") o.certFile = next();
    else if (a == "--key") o.keyFile = next();
    else if (a == "--listen") o.listenAddress = next();
    else if (a == "-h" || a == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else {
      std::fprintf(stderr, "tovek-test-egress: unknown flag %s\n\n%s", a.c_str(), kUsage);
      return 2;
    }
  }
  if (o.certFile.empty() || o.keyFile.empty()) {
    std::fprintf(stderr, "tovek-test-egress: --cert and --key are required\n\n%s", kUsage);
    return 2;
  }
  auto s = testegress::Server::start(o);
  if (!s) {
    std::fprintf(stderr, "tovek-test-egress: %s\n", s.error().message().c_str());
    return 1;
  }
  std::printf("{\"origin\":\"%s\"}\n", (*s)->origin().c_str());
  std::fflush(stdout);
  struct sigaction sa {};
  sa.sa_handler = [](int) { gStop = 1; };
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  uint64_t n = 0;
  while (!gStop) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    (*s)->sendFrame({{"type", "ping"}, {"nonce", "p" + std::to_string(++n)}});
    // Keep only what a script may look at.
    while ((*s)->waitFrame([](const auto&) { return true; }, std::chrono::milliseconds(0))) {
    }
  }
  return 0;
}
