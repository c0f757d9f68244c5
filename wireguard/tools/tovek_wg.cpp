// tovek-wg: runs a userspace WireGuard interface configured through wg(8).
//
//   tovek-wg [-f|--foreground] [--no-vnet-hdr] [--no-udp-offload] [--mtu N]
//            [--crypto-workers N] INTERFACE
//
// Without -f the program detaches once the interface and its UAPI socket are ready, as
// wg-quick expects. LOG_LEVEL=verbose|error|silent selects the log output (default error).
// It exits on SIGINT/SIGTERM, when the interface disappears or when its socket is deleted.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "wireguard/device.h"
#include "wireguard/fd.h"
#include "wireguard/uapi_socket.h"

using namespace wireguard;

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: tovek-wg [-f|--foreground] [--no-vnet-hdr] [--no-udp-offload] "
               "[--mtu N] [--crypto-workers N] INTERFACE\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  bool foreground = false, vnet = true, udp_offload = true;
  int mtu = 1420;
  int workers = -1;
  std::string ifname;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-f" || a == "--foreground") foreground = true;
    else if (a == "--no-vnet-hdr") vnet = false;
    else if (a == "--no-udp-offload") udp_offload = false;
    else if (a == "--mtu" && i + 1 < argc) mtu = std::atoi(argv[++i]);
    else if (a == "--crypto-workers" && i + 1 < argc) workers = std::atoi(argv[++i]);
    else if (a == "-h" || a == "--help") return Usage();
    else if (!a.empty() && a[0] != '-' && ifname.empty()) ifname = a;
    else return Usage();
  }
  if (ifname.empty()) return Usage();
  LogLevel level = LogLevel::kError;
  if (const char* l = std::getenv("LOG_LEVEL")) {
    if (!std::strcmp(l, "verbose") || !std::strcmp(l, "debug")) level = LogLevel::kVerbose;
    else if (!std::strcmp(l, "silent")) level = LogLevel::kSilent;
  }

  // Detach before any thread exists; the parent returns once the child reports readiness.
  UniqueFd ready;  // write end of the readiness pipe, in the detached child
  if (!foreground) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return 1;
    UniqueFd rd(p[0]), wr(p[1]);
    pid_t pid = ::fork();
    if (pid < 0) return 1;
    if (pid > 0) {
      wr.reset();
      char buf[512];
      ssize_t n = ::read(rd.get(), buf, sizeof buf);
      if (n == 1 && buf[0] == 0) return 0;
      if (n > 1) std::fprintf(stderr, "tovek-wg: %.*s\n", int(n - 1), buf + 1);
      return 1;
    }
    rd.reset();
    ready = std::move(wr);
    ::setsid();
    // A detached daemon must not hold its caller's output open (wg-quick waits for EOF).
    UniqueFd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (null) {
      // dup2 clears close-on-exec on 0-2, as standard streams should be.
      ::dup2(null.get(), 0);
      ::dup2(null.get(), 1);
      ::dup2(null.get(), 2);
      if (null.get() <= 2) null.release();
    }
  }
  auto fail = [&](const std::string& what) {
    std::fprintf(stderr, "tovek-wg: %s\n", what.c_str());
    if (ready) {
      // The parent prints the reason, since the daemon's own output goes nowhere.
      std::string msg = "\1" + what;
      (void)!::write(ready.get(), msg.data(), msg.size());
    }
    return 1;
  };

  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);  // inherited by every thread started below
  ::signal(SIGPIPE, SIG_IGN);

  TunOptions topts;
  topts.mtu = mtu;
  topts.vnet_hdr = vnet;
  auto tun = CreateTun(ifname, topts);
  if (!tun) return fail("creating TUN " + ifname + ": " + tun.error().message());
  std::string name = (*tun)->Name();
  StdBindOptions bopts;
  bopts.offload = udp_offload;
  Logger log = StandardLogger(level, "(" + name + ") ");
  DeviceOptions dopts;
  dopts.crypto_workers = workers;
  auto dev = std::make_unique<Device>(std::shared_ptr<Tun>(std::move(*tun)),
                                      std::shared_ptr<Bind>(CreateStdBind(bopts)), log, dopts);
  if (auto e = dev->Up()) return fail("bringing device up: " + e.message());
  auto uapi = UapiServer::Listen(*dev, name);
  if (!uapi) return fail("UAPI socket: " + uapi.error().message());
  log.Verbosef("Device started");
  if (ready) {
    char c = 0;
    (void)!::write(ready.get(), &c, 1);
    ready.reset();
  }

  timespec tick{0, 200'000'000};
  for (;;) {
    int sig = sigtimedwait(&sigs, nullptr, &tick);
    if (sig == SIGINT || sig == SIGTERM) {
      log.Verbosef("Shutting down on signal %d", sig);
      break;
    }
    if (dev->Dead()) {
      log.Verbosef("Interface is gone, shutting down");
      break;
    }
    if ((*uapi)->SocketGone()) {
      log.Verbosef("UAPI socket removed, shutting down");
      break;
    }
  }
  (*uapi)->Close();
  dev->Close();
  return 0;
}
