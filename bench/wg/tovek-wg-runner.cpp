// tovek-wg-runner: the agent's WireGuard data plane on its own, for throughput benches.
//
//   [WG_DISABLE_UDP_OFFLOAD=0] [WG_DISABLE_VNET_HDR=1] [WG_MTU=N] tovek-wg-runner IFNAME
//
// Stands in for the agent's start-up, which needs a backend: it starts wg::Runner exactly
// as the agent does (the same TUN creation, base bind chosen by the offload switch,
// demultiplexing bind, counting TUN wrapper and device options), so the packets run
// through the same code. What it leaves out is the backend's part: the private key is a
// fresh random one, and the system commands (interface address, forwarding, NAT) are
// skipped, because the bench script configures key, port, peer and address itself over
// the standard UAPI socket /var/run/wireguard/IFNAME.sock. Runs in the foreground until
// SIGINT or SIGTERM; SIGUSR1 prints the receive counters and the device's drops.

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "wg/runner.h"
#include "wireguard/crypto.h"

namespace {

std::string envLower(const char* key) {
  const char* v = std::getenv(key);
  std::string s = v ? v : "";
  for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The agent's reading of these variables: unset gives the default, the true words
// true, anything else false.
bool envSwitch(const char* key, bool def) {
  std::string v = envLower(key);
  if (v.empty()) return def;
  return v == "1" || v == "true" || v == "yes";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || argv[1][0] == '-') {
    std::fprintf(stderr, "usage: tovek-wg-runner IFNAME\n");
    return 2;
  }
  std::string ifname = argv[1];
  bool disableOffload = envSwitch("WG_DISABLE_UDP_OFFLOAD", true);
  bool disableVnetHdr = envSwitch("WG_DISABLE_VNET_HDR", false);
  int mtu = 1420;
  if (const char* m = std::getenv("WG_MTU"); m && std::atoi(m) > 0) mtu = std::atoi(m);

  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  sigaddset(&sigs, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);  // every thread started below inherits it
  ::signal(SIGPIPE, SIG_IGN);

  // A throwaway key in a private file, gone once the runner has read it.
  char keyPath[] = "/tmp/tovek-wg-runner.XXXXXX";
  int kfd = ::mkstemp(keyPath);
  if (kfd < 0) {
    std::perror("mkstemp");
    return 1;
  }
  wireguard::Key key = wireguard::GeneratePrivateKey();
  std::string hex;
  for (uint8_t b : key) {
    static const char* d = "0123456789abcdef";
    hex += d[b >> 4];
    hex += d[b & 15];
  }
  wireguard::Wipe(key);
  bool wrote = ::write(kfd, hex.data(), hex.size()) == ssize_t(hex.size());
  ::close(kfd);
  wireguard::Wipe(hex.data(), hex.size());
  if (!wrote) {
    ::unlink(keyPath);
    std::fprintf(stderr, "tovek-wg-runner: writing the key file failed\n");
    return 1;
  }

  // The bench configures addresses itself; nothing of the host is changed here.
  wg::CommandRunner noCommands = [](const common::Context&, const std::string&,
                                    const std::vector<std::string>&) -> boost::asio::awaitable<common::Status> {
    co_return common::Status{};
  };
  auto started = wg::Runner::Start({.ifaceName = ifname,
                                    .addressCIDR = "10.255.255.1/32",
                                    .listenPort = 51999,
                                    .privateKeyFile = keyPath,
                                    .mtu = mtu,
                                    .disableVnetHdr = disableVnetHdr,
                                    .disableUDPOffload = disableOffload,
                                    .logLevel = 1,
                                    .commands = noCommands});
  ::unlink(keyPath);
  if (!started) {
    std::fprintf(stderr, "tovek-wg-runner: %s\n", started.error().message().c_str());
    return 1;
  }
  std::fprintf(stderr, "tovek-wg-runner: %s up (udp offload %s, vnet header %s)\n", ifname.c_str(),
               disableOffload ? "off" : "on", disableVnetHdr ? "off" : "on");
  // SIGUSR1 prints the counters so far: the harness takes the difference
  // across each test.
  for (int sig = 0; sigwait(&sigs, &sig) == 0 && sig == SIGUSR1;) {
    auto st = (*started)->DataPlaneStats();
    uint64_t drops = 0;
    std::string reasons;
    for (const auto& [reason, n] : (*started)->DeviceDrops()) {
      drops += n;
      if (n) reasons += " " + reason + "=" + std::to_string(n);
    }
    std::fprintf(stderr, "tovek-wg-runner: stats inbound=%llu batches=%llu drops=%llu%s\n",
                 (unsigned long long)st.InboundPackets, (unsigned long long)st.InboundBatches,
                 (unsigned long long)drops, reasons.c_str());
  }
  (*started)->Close();
  return 0;
}
