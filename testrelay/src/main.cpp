// tovek-test-relay: the test relay as a program for scripted networks.
//
//   tovek-test-relay serve --secret S [--extra-secret S2] [--listen ADDR] [--ports P1,P2,...] [--cert-dir DIR]
//                          [--carrier-cidr CIDR] [--carrier-relay-key KEY] [--carrier-relay-endpoint H:P]
//                          [--quic-port P]
//   tovek-test-relay mint --secret S --node-key HEX [--ttl SECONDS]
//
// serve prints "ready <ca file> <wss url>... <https quic url>" once listening,
// then reads commands, one per line, from standard input: "reject on|off",
// "drop" (the WebSocket connections), "quic-close" (the QUIC sessions),
// "revoke <secret>", "silent on|off", "stop <endpoint index>",
// "carrier-address <cidr>", "quic-drop on|off", "stats". It ends at end of
// input, SIGINT or SIGTERM.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <map>
#include <sstream>
#include <string>

#include "common/strings.h"
#include "testbackend/relaytoken.h"
#include "testrelay/testrelay.h"

namespace {

// Every argument error ends here with exit status 2, kept apart from status 1 for a server that
// fails to start.
int usage() {
  std::fprintf(stderr,
               "usage: tovek-test-relay serve --secret S [--listen ADDR] [--ports P1,P2] [--cert-dir DIR]\n"
               "                        [--carrier-cidr CIDR] [--carrier-relay-key KEY] "
               "[--carrier-relay-endpoint HOST:PORT] [--quic-port P]\n"
               "       tovek-test-relay mint --secret S --node-key HEX [--ttl SECONDS]\n");
  return 2;
}

}  // namespace

// Flags come in "--name value" pairs stored in a map, so a flag given twice keeps only its last
// value; "mint" prints one token and exits, while "serve" runs until end of input or a signal.
int main(int argc, char** argv) {
  if (argc < 2) return usage();
  std::string mode = argv[1];
  std::map<std::string, std::string> flags;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    // A flag with no value after it, or a word not starting with "--", is a usage error.
    if (a.rfind("--", 0) != 0 || i + 1 >= argc) return usage();
    flags[a.substr(2)] = argv[++i];
  }
  // Both modes need a secret; operator[] inserts an empty entry when the flag is absent, and that
  // counts as missing.
  if (flags["secret"].empty()) return usage();
  if (mode == "mint") {
    // The expiry is an absolute Unix time in seconds: with now = 1000 and the default ttl of 3600,
    // the token expires at 4600.
    long ttl = flags.count("ttl") ? std::stol(flags["ttl"]) : 3600;
    auto now = std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch()).count();
    std::printf("%s\n", testbackend::mintRelayToken(flags["secret"], flags["node-key"], now + ttl).c_str());
    return 0;
  }
  if (mode != "serve") return usage();
  testrelay::Options o;
  o.secret = flags["secret"];
  if (flags.count("listen")) o.listenAddress = flags["listen"];
  if (flags.count("extra-secret")) o.extraSecrets = {flags["extra-secret"]};
  if (flags.count("cert-dir")) o.certDir = flags["cert-dir"];
  if (flags.count("carrier-cidr")) o.carrierCIDR = flags["carrier-cidr"];
  if (flags.count("carrier-relay-key")) o.carrierRelayPublicKey = flags["carrier-relay-key"];
  if (flags.count("carrier-relay-endpoint")) o.carrierRelayEndpoint = flags["carrier-relay-endpoint"];
  // Each comma-separated entry becomes one listener; "--ports 0,0" asks for two endpoints on any
  // free ports.
  for (const auto& p : common::splitCommaList(flags["ports"])) o.ports.push_back(uint16_t(std::stoi(p)));
  if (flags.count("quic-port")) o.quicPort = uint16_t(std::stoi(flags["quic-port"]));

  // SIGINT and SIGTERM are blocked before the server starts, so the threads it creates inherit the
  // mask; the signals then stay pending for sigtimedwait below instead of ending the process
  // abruptly.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  auto srv = testrelay::Server::start(o);
  if (!srv) {
    std::fprintf(stderr, "tovek-test-relay: %s\n", srv.error().message().c_str());
    return 1;
  }
  // The ready line is printed only after a successful start and flushed at once, so a script
  // reading the pipe can take the CA file and URLs from it without waiting for buffered output.
  std::string line = "ready " + (*srv)->caFile();
  for (const auto& u : (*srv)->wsURLs()) line += " " + u;
  if (auto q = (*srv)->quicURL(); !q.empty()) line += " " + q;
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);

  // Holds input that has no newline yet, across reads.
  std::string buf;
  for (;;) {
    timespec zero{0, 0};
    // A zero timeout only checks for a pending signal; with the 200 ms poll below, a signal is
    // noticed within about that long.
    if (sigtimedwait(&sigs, nullptr, &zero) > 0) break;
    pollfd pfd{0, POLLIN, 0};
    if (::poll(&pfd, 1, 200) <= 0) continue;
    char chunk[512];
    ssize_t n = ::read(0, chunk, sizeof chunk);
    // End of input (0) or a read error ends the loop, and with it the server.
    if (n <= 0) break;
    buf.append(chunk, size_t(n));
    // Each complete line is handled and then erased with its newline; a trailing partial line
    // waits for the next read.
    for (size_t nl; (nl = buf.find('\n')) != std::string::npos; buf.erase(0, nl + 1)) {
      // Only the first two words count; any other argument than "on" means off.
      std::istringstream in(buf.substr(0, nl));
      std::string cmd, arg;
      in >> cmd >> arg;
      auto& s = **srv;
      if (cmd == "reject") s.setRejectTokens(arg == "on");
      else if (cmd == "drop") s.dropConnections();
      else if (cmd == "quic-close") s.dropQuicSessions();
      else if (cmd == "revoke") s.revokeSecret(arg);
      else if (cmd == "silent") s.setSilent(arg == "on");
      else if (cmd == "stop") s.stopEndpoint(size_t(std::stoul(arg.empty() ? "0" : arg)));
      else if (cmd == "carrier-address") s.setCarrierAddress(arg);
      else if (cmd == "quic-drop") s.setDropQuic(arg == "on");
      else if (cmd == "stats") {
        auto st = s.stats();
        // keepalives, ignored and queueDrops are not printed.
        std::printf("stats accepted=%lu rejected=%lu frames=%lu forwarded=%lu unknown_key=%lu registrations=%lu "
                    "quic_accepted=%lu quic_rejected=%lu quic_received=%lu quic_forwarded=%lu quic_dropped=%lu "
                    "probes=%lu\n",
                    (unsigned long)st.accepted, (unsigned long)st.rejected, (unsigned long)st.frames,
                    (unsigned long)st.forwarded, (unsigned long)st.unknownKey, (unsigned long)st.registrations,
                    (unsigned long)st.quicAccepted, (unsigned long)st.quicRejected, (unsigned long)st.quicReceived,
                    (unsigned long)st.quicForwarded, (unsigned long)st.quicDropped, (unsigned long)st.probes);
        std::fflush(stdout);
      } else if (!cmd.empty()) {
        std::fprintf(stderr, "tovek-test-relay: unknown command %s\n", cmd.c_str());
      }
    }
  }
  (*srv)->stop();
  // Ending by end of input or by a signal both exit with status 0 after the server has stopped.
  return 0;
}
