// tovek-relay-node: a second WireGuard node that reaches its peer only
// through the relay (QUIC when given and confirmed, else the WebSocket),
// built from the agent's own relay bind and WireGuard device, for end-to-end
// tests.
//
//   tovek-relay-node --private-key FILE --relay URL[,URL...] --token TOKEN
//                    --peer KEY --allowed-ip CIDR [--keepalive SECONDS]
//                    [--quic URL[,URL...]] IFNAME
//
// QUIC relay endpoints also come from TOVEK_DERP_QUIC_ENDPOINT(S), as for
// the agent.
//
// The peer's endpoint is "derp:" and its key, so every datagram to it goes
// through the relay. The interface is readable with wg(8) through its UAPI
// socket; addresses and routes are left to the caller. SSL_CERT_FILE names
// the CA that signed the relay's certificate. Ends on SIGINT or SIGTERM.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "common/strings.h"
#include "wg/binds.h"
#include "wg/derp.h"
#include "wg/keys.h"
#include "wg/quic.h"
#include "wireguard/device.h"
#include "wireguard/uapi_socket.h"

int main(int argc, char** argv) {
  std::map<std::string, std::string> flags;
  std::string ifname;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--", 0) == 0 && i + 1 < argc) {
      flags[a.substr(2)] = argv[++i];
    } else if (ifname.empty() && a.rfind("-", 0) != 0) {
      ifname = a;
    } else {
      ifname.clear();
      break;
    }
  }
  if (ifname.empty() || flags["private-key"].empty() || flags["relay"].empty() || flags["token"].empty() ||
      flags["peer"].empty() || flags["allowed-ip"].empty()) {
    std::fprintf(stderr,
                 "usage: tovek-relay-node --private-key FILE --relay URL[,URL] --token TOKEN --peer KEY "
                 "--allowed-ip CIDR [--keepalive SECONDS] [--quic URL[,URL]] IFNAME\n");
    return 2;
  }
  auto fail = [](const std::string& what) {
    std::fprintf(stderr, "tovek-relay-node: %s\n", what.c_str());
    return 1;
  };
  auto priv = wg::readPrivateKeyFile(flags["private-key"]);
  if (!priv) return fail(priv.error().message());
  auto pub = wg::PublicKeyFromPrivateKey(*priv);
  if (!pub) return fail(pub.error().message());
  auto nodeKey = wg::normalizeKeyToHex(*pub);
  auto peerHex = wg::normalizeKeyToHex(flags["peer"]);
  if (!nodeKey || !peerHex) return fail("invalid key");

  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  auto urls = common::splitCommaList(flags["relay"]);
  wg::DerpClientOptions copts;
  const char* debug = std::getenv("TOVEK_DERP_DEBUG");
  copts.debug = debug && std::string_view(debug) == "1";
  auto client = wg::derpClient::newDerpClient(urls[0], flags["token"], *nodeKey, copts);
  client->SetWSEndpoints(urls);
  client->SetQUICEndpoints(common::splitCommaList(flags["quic"]));
  auto bind = std::make_shared<wg::derpBind>(std::make_shared<wg::basicBind>(), client, wg::DemuxCallbacks{});
  auto tun = wireguard::CreateTun(ifname, wireguard::TunOptions{});
  if (!tun) return fail("creating TUN " + ifname + ": " + tun.error().message());
  auto log = wireguard::StandardLogger(wireguard::LogLevel::kError, "(" + ifname + ") ");
  auto dev = std::make_unique<wireguard::Device>(std::shared_ptr<wireguard::Tun>(std::move(*tun)), bind, log,
                                                 wireguard::DeviceOptions{});
  std::string cfg = "private_key=" + *priv + "\nlisten_port=0\nreplace_peers=true\npublic_key=" + *peerHex +
                    "\nendpoint=derp:" + *peerHex + "\nreplace_allowed_ips=true\nallowed_ip=" + flags["allowed-ip"];
  if (!flags["keepalive"].empty()) cfg += "\npersistent_keepalive_interval=" + flags["keepalive"];
  if (auto e = dev->IpcSet(cfg); e) return fail("configure: " + std::string(e.message));
  if (auto e = dev->Up()) return fail("up: " + e.message());
  auto uapi = wireguard::UapiServer::Listen(*dev, ifname);
  std::printf("ready %s\n", nodeKey->c_str());
  std::fflush(stdout);
  timespec tick{0, 200'000'000};
  for (;;) {
    int sig = sigtimedwait(&sigs, nullptr, &tick);
    if (sig == SIGINT || sig == SIGTERM || dev->Dead()) break;
  }
  if (uapi) (*uapi)->Close();
  // What the QUIC session carried, for benches: drops here are datagrams the
  // full send queue refused (the tunnel's TCP sees them as loss).
  auto qs = client->quicClient()->sessionStats();
  std::printf("quic sent=%llu received=%llu send_dropped=%llu receive_dropped=%llu\n",
              (unsigned long long)qs.datagramsSent, (unsigned long long)qs.datagramsReceived,
              (unsigned long long)qs.sendDropped, (unsigned long long)qs.receiveDropped);
  std::fflush(stdout);
  client->Close();
  dev->Close();
  return 0;
}
