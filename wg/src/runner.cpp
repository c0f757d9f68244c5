// The runner's life: start-up (TUN, bind stack, relay bind, device, system
// networking, UAPI socket), the relay client's settings and close.
#include "wg/runner.h"

#include <fcntl.h>
#include <net/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstring>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "common/base64.h"
#include "common/command.h"
#include "common/fd.h"
#include "common/files.h"
#include "common/asio.h"
#include "common/log.h"
#include "common/netaddr.h"
#include "common/strings.h"
#include "stun/stun.h"
#include "wg/keys.h"
#include "wg/probe.h"
#include "wg/quic.h"
#include "sysnet.h"
#include "wireguard/config.h"
#include "wireguard/device.h"
#include "wireguard/logger.h"
#include "wireguard/tun.h"
#include "wireguard/uapi_socket.h"

namespace wg {

using common::Error;
using common::fail;
using common::Result;
using common::Status;
using namespace std::chrono_literals;

namespace {

// Used when the configured MTU is 0.
constexpr int kDefaultMTU = 1340;
constexpr size_t kSTUNQueueCapacity = 64;
constexpr size_t kTunWriteErrCapacity = 8;

// System and generic codes keep their errno through systemError; any other category keeps only its
// message.
Error fromErrorCode(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category())
    return common::systemError(ec.value());
  return Error(ec.message());
}

// createTUN: the standard TUN with offloads, or a plain one made by hand.
Result<std::unique_ptr<wireguard::Tun>> createTUN(const std::string& name, int mtu, bool disableVnetHdr) {
  // The standard path asks for a vnet header, so the device can use offloads.
  if (!disableVnetHdr) {
    wireguard::TunOptions o;
    o.mtu = mtu;
    o.vnet_hdr = true;
    auto t = wireguard::CreateTun(name, o);
    if (!t) return fail(fromErrorCode(t.error()));
    return std::move(*t);
  }
  // The hand-made path: a plain TUN with no vnet header.
  common::UniqueFd fd(::open("/dev/net/tun", O_RDWR | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT)
      return fail(common::errorf("CreateTUN({}) failed; {} does not exist", common::quote(name), "/dev/net/tun"));
    return fail(Error::wrap("open /dev/net/tun", common::systemError(errno)));
  }
  // IFNAMSIZ counts the terminating NUL, so the name must be strictly shorter. ifr is zero-filled,
  // which leaves the copied name terminated.
  if (name.size() >= IFNAMSIZ) return fail(common::systemError(EINVAL));
  ifreq ifr{};
  std::memcpy(ifr.ifr_name, name.data(), name.size());
  // IFF_NO_PI: packets carry no packet-information prefix.
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  if (::ioctl(fd.get(), TUNSETIFF, &ifr) != 0) return fail(common::systemError(errno));
  int fl = ::fcntl(fd.get(), F_GETFL);
  if (fl < 0 || ::fcntl(fd.get(), F_SETFL, fl | O_NONBLOCK) != 0) return fail(common::systemError(errno));
  // The device takes the descriptor over only when it is made.
  auto t = wireguard::CreateTunFromFd(fd.get(), mtu);
  // On failure fd still owns the descriptor and closes it on return.
  if (!t) return fail(fromErrorCode(t.error()));
  (void)fd.release();
  return std::move(*t);
}

}  // namespace

// Level 0 logs nothing, 1 logs errors only, and 2 or more adds verbose lines. Each line is written
// straight to standard output with its result ignored.
wireguard::Logger newDeviceLogger(const std::string& ifaceName, int level) {
  auto emit = [](const std::string& prefix, std::string_view format, std::span<const std::string> args) {
    std::string line = prefix + common::logTimestampPrefix() + wireguard::FormatMessage(format, args) + "\n";
    (void)!::write(STDOUT_FILENO, line.data(), line.size());
  };
  wireguard::Logger l;
  std::string debugPrefix = "DEBUG: [wg] (" + ifaceName + ") ";
  std::string errorPrefix = "ERROR: [wg] (" + ifaceName + ") ";
  if (level >= 2) {
    l.verbosef = [emit, debugPrefix](std::string_view f, std::span<const std::string> a) { emit(debugPrefix, f, a); };
  }
  if (level >= 1) {
    l.errorf = [emit, errorPrefix](std::string_view f, std::span<const std::string> a) { emit(errorPrefix, f, a); };
  }
  return l;
}

// With a null queue the sink does nothing; otherwise errors are offered with tryPush, so a call
// never waits on the queue.
std::function<void(const std::error_code&)> tunWriteErrorSink(std::shared_ptr<TunWriteErrQueue> errQueue) {
  return [q = std::move(errQueue)](const std::error_code& ec) {
    if (q) q->tryPush(fromErrorCode(ec));
  };
}

// Steps run in the numbered order below. Once the device exists, every failure closes it before
// returning.
Result<std::unique_ptr<Runner>> Runner::Start(RunnerConfig cfg) {
  const std::string& ifaceName = cfg.ifaceName;
  const std::string& addressCIDR = cfg.addressCIDR;
  const int listenPort = cfg.listenPort;
  const bool disableVnetHdr = cfg.disableVnetHdr;
  const std::optional<DerpConfig>& derp = cfg.derp;
  // 1. Validation.
  if (ifaceName.empty()) return fail("missing interface name");
  // Port 0 is rejected as well: the device needs a fixed listen port.
  if (listenPort < 1 || listenPort > 65535) return fail(common::errorf("invalid listen port: {}", listenPort));
  if (cfg.privateKeyFile.empty()) return fail("missing private key file");
  if (addressCIDR.empty()) return fail("missing address CIDR");

  // 2. Private key.
  auto privHex = readPrivateKeyFile(cfg.privateKeyFile);
  if (!privHex) return fail(privHex.error());

  // 3. TUN.
  auto tun = createTUN(ifaceName, cfg.mtu == 0 ? kDefaultMTU : cfg.mtu, disableVnetHdr);
  if (!tun) return fail(tun.error());

  // 4. Queues and the record.
  std::unique_ptr<Runner> r(new Runner());
  r->ifaceName = ifaceName;
  r->addressCIDR = addressCIDR;
  r->natOutIface = cfg.natOutIface;
  r->stunPackets = std::make_shared<STUNQueue>(kSTUNQueueCapacity);
  r->tunWriteErr = std::make_shared<TunWriteErrQueue>(kTunWriteErrCapacity);
  r->commands = std::move(cfg.commands);

  // 5-6. Bind stack. Data-plane counters hook into these callbacks.
  std::shared_ptr<wireguard::Bind> base;
  // disableUDPOffload picks basicBind, and otherwise the standard bind with offload.
  if (cfg.disableUDPOffload) {
    base = std::make_shared<basicBind>();
  } else {
    base = wireguard::CreateStdBind(wireguard::StdBindOptions{.offload = true});
  }
  DemuxCallbacks notes;
  notes.onWireguardBatch = [c = r->counters](uint64_t n) { c->noteWireguardInbound(n); };
  notes.onOutbound = [c = r->counters](uint64_t packets, uint64_t bytes) { c->noteWireguardOutbound(packets, bytes); };
  notes.onSendErr = [c = r->counters](const std::error_code& ec) { c->noteWireguardSendErr(ec); };
  // The demultiplexer is given the STUN queue and sits directly over the base bind.
  auto demux = std::make_shared<demuxBind>(base, r->stunPackets, std::move(notes));

  // 7. Logger; failed TUN writes reach the watchdog's queue by their own
  //    callback, errno kept.
  auto logger = newDeviceLogger(ifaceName, cfg.logLevel);
  wireguard::DeviceOptions devOpts;
  devOpts.on_tun_write_error = tunWriteErrorSink(r->tunWriteErr);

  // 8. Relay: with a usable node key the relay bind sits over the
  //    demultiplexer and becomes the outermost bind.
  std::shared_ptr<wireguard::Bind> outer = demux;
  // The WebSocket list is the normalized endpoints. When that is empty, it is the trimmed
  // WsEndpoint alone. For example, an empty list with a set WsEndpoint gives a one-entry list, and
  // a non-empty list replaces primary with its first entry.
  if (derp) {
    auto list = normalizeWSEndpoints(derp->WsEndpoints);
    std::string primary(common::trimSpace(derp->WsEndpoint));
    if (list.empty() && !primary.empty()) list = {primary};
    if (!list.empty()) primary = list[0];
    std::string nodeKey = common::toLower(common::trimSpace(derp->NodeKeyHex));
    // The key must be 64 characters after trimming and lower-casing. Any other length leaves the
    // relay out, and the device then runs on the demultiplexer alone.
    if (nodeKey.size() == 64) {
      DerpClientOptions copts;
      copts.debug = derp->Debug;
      auto qopts = std::make_shared<QuicRelayOptions>();
      qopts->extraEndpoints = derp->ExtraQUICEndpoints;
      copts.quic = std::move(qopts);
      copts.refusals = derp->Refusals;
      r->derpC = derpClient::newDerpClient(primary, derp->Token, nodeKey, std::move(copts));
      if (!list.empty()) r->derpC->SetWSEndpoints(list);
      r->derpC->SetQUICEndpoints(derp->QUICEndpoints);
      DemuxCallbacks relayNotes;
      // The relay bind reports inbound packets one at a time, while the demultiplexer reports
      // whole batches with a count.
      relayNotes.onWireguard = [c = r->counters] { c->noteWireguardInbound(); };
      relayNotes.onOutbound = [c = r->counters](uint64_t packets, uint64_t bytes) {
        c->noteWireguardOutbound(packets, bytes);
      };
      relayNotes.onSendErr = [c = r->counters](const std::error_code& ec) { c->noteWireguardSendErr(ec); };
      outer = std::make_shared<derpBind>(demux, r->derpC, std::move(relayNotes));
    }
  }

  // 9-10. TUN (the counting wrapper joins with the data-plane counters).
  std::shared_ptr<wireguard::Tun> innerTun = std::move(*tun);
  // The vnet header size is passed on so that the counting wrapper can account for it.
  int vnetHdr = getTunVnetHdrSize(innerTun.get());
  std::shared_ptr<wireguard::Tun> tunDev = std::make_shared<InstrumentedTun>(innerTun, r->counters, vnetHdr);
  size_t batch = tunDev->BatchSize();
  common::logf("[wg-start] TUN capabilities: inner_batch_size={} effective_batch_size={} disable_vnet_hdr={}", batch,
               batch, disableVnetHdr);
  if (vnetHdr > 0) common::logf("[wg-start] TUN vnet_hdr_size={}", vnetHdr);

  // 11. Device.
  auto dev = std::make_shared<wireguard::Device>(tunDev, outer, logger, std::move(devOpts));
  r->bind = outer;
  r->dev = dev;
  r->tunDev = tunDev;
  // From here on the device exists, so each failure closes it before returning.
  auto failClosed = [&](Error e) -> Result<std::unique_ptr<Runner>> {
    dev->Close();
    return fail(std::move(e));
  };

  // 12. Identity and port, dropping whatever peers an earlier run left.
  {
    auto priv = wireguard::ParseHexKey(*privHex);
    if (!priv) return failClosed(Error("invalid private key"));
    // replace_peers drops any peers left on the interface.
    wireguard::ConfigChange identity{.private_key = *priv, .listen_port = uint16_t(listenPort), .replace_peers = true};
    // Both copies of the key are wiped as soon as the change is applied, whether or not it
    // succeeded.
    wireguard::Wipe(*priv);
    auto st = r->applyChange(identity);
    wireguard::Wipe(*identity.private_key);
    if (!st) return failClosed(st.error());
  }
  // 13. Up.
  if (auto ec = dev->Up()) return failClosed(fromErrorCode(ec));
  // 14-16. System networking, on a loop of its own: start-up has none turning.
  {
    const common::Context ctx = common::Context::background();
    // A one-thread io_context run until the networking coroutine ends: io.run returns once no work
    // is left, and f.get then yields its status.
    boost::asio::io_context io(1);
    auto f = boost::asio::co_spawn(io, ensureNetworking(r->commands, ctx, ifaceName, addressCIDR, r->natOutIface),
                                   boost::asio::use_future);
    io.run();
    if (auto st = f.get(); !st) return failClosed(st.error());
  }
  // The standard UAPI socket, so wg(8) reads the interface like any other;
  // the agent runs without it when the socket directory is unusable.
  if (auto u = wireguard::UapiServer::Listen(*dev, ifaceName); u) {
    r->uapi = std::move(*u);
  } else {
    common::logf("[wg-start] UAPI socket unavailable: {}", u.error().message());
  }
  return r;
}

std::unique_ptr<Runner> Runner::forTesting(TestDevice device, std::shared_ptr<wireguard::Bind> outer,
                                           std::shared_ptr<STUNQueue> stun) {
  std::unique_ptr<Runner> r(new Runner());
  r->dev = device.device;
  r->testDevice = std::move(device);
  r->testDevice->device.reset();  // held as dev, so that Close lets go of it
  r->bind = std::move(outer);
  r->stunPackets = stun ? std::move(stun) : std::make_shared<STUNQueue>(kSTUNQueueCapacity);
  r->tunWriteErr = std::make_shared<TunWriteErrQueue>(kTunWriteErrCapacity);
  r->commands = run;
  return r;
}

Runner::~Runner() { Close(); }

// Also called by the destructor. Moving dev and tunDev out under devMu makes device() return null
// from then on.
void Runner::Close() {
  // The relay client stops here first once it exists; then the device, the
  // TUN device and the bind.
  std::shared_ptr<wireguard::Device> d;
  std::shared_ptr<wireguard::Tun> t;
  if (derpC) derpC->Close();
  if (uapi) {
    uapi->Close();
    uapi.reset();
  }
  {
    std::lock_guard lk(devMu);
    d = std::move(dev);
    t = std::move(tunDev);
  }
  // A test's device and bind are the test's to close.
  if (d && !testDevice) d->Close();
  if (t) t->Close();
  if (bind && !testDevice) bind->Close();
}

std::shared_ptr<wireguard::Device> Runner::device() const {
  std::lock_guard lk(devMu);
  return dev;
}

std::vector<std::pair<std::string, uint64_t>> Runner::DeviceDrops() const {
  std::vector<std::pair<std::string, uint64_t>> out;
  auto d = device();
  if (!d) return out;
  // One entry per DropReason, from 0 up to but not including kCount, in enum order.
  for (size_t i = 0; i < size_t(wireguard::DropReason::kCount); ++i) {
    auto reason = wireguard::DropReason(i);
    out.emplace_back(std::string(wireguard::DropReasonName(reason)), d->Drops(reason));
  }
  return out;
}

Status Runner::ApplyRelayCredential(const RelayCredential& c) {
  // Fails when no relay client was made at start-up, for example when the node key had the wrong
  // length.
  if (!derpC) return fail("derp not configured");
  derpC->SetCredential(c);
  return {};
}

void Runner::ForceDerpReconnect() {
  if (derpC) derpC->ForceReconnect();
}

std::optional<RelayStats> Runner::RelayState() const {
  if (!derpC) return std::nullopt;
  return derpC->stats();
}

std::shared_ptr<DerpEndpointQueue> Runner::DerpEndpointChanges() const {
  // Null when no relay client exists.
  return derpC ? derpC->EndpointChanges() : nullptr;
}

}  // namespace wg
