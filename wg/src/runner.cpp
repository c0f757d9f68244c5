#include "wg/runner.h"

#include <fcntl.h>
#include <net/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <map>
#include <unordered_map>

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

constexpr int kDefaultMTU = 1340;
constexpr size_t kSTUNQueueCapacity = 64;
constexpr size_t kTunWriteErrCapacity = 8;

Error fromErrorCode(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category())
    return common::systemError(ec.value());
  return Error(ec.message());
}

bool isHex(std::string_view s) {
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

std::optional<int64_t> parseDecimal(std::string_view v) {
  int64_t n = 0;
  if (!v.empty() && v[0] == '+') v.remove_prefix(1);
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || p != v.data() + v.size() || v.empty()) return std::nullopt;
  return n;
}

// Splits a UAPI line at its first "="; false for lines without one.
bool splitLine(std::string_view line, std::string_view& key, std::string_view& value) {
  auto eq = line.find('=');
  if (eq == std::string_view::npos) return false;
  key = line.substr(0, eq);
  value = common::trimSpace(line.substr(eq + 1));
  return true;
}

template <class F>
void forEachLine(std::string_view text, F&& f) {
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    line = common::trimSpace(line);
    if (!line.empty()) f(line);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
}

// createTUN: the standard TUN with offloads, or a plain one made by hand.
Result<std::unique_ptr<wireguard::Tun>> createTUN(const std::string& name, int mtu, bool disableVnetHdr) {
  if (!disableVnetHdr) {
    wireguard::TunOptions o;
    o.mtu = mtu;
    o.vnet_hdr = true;
    auto t = wireguard::CreateTun(name, o);
    if (!t) return fail(fromErrorCode(t.error()));
    return std::move(*t);
  }
  common::UniqueFd fd(::open("/dev/net/tun", O_RDWR | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT)
      return fail(common::errorf("CreateTUN({}) failed; {} does not exist", common::quote(name), "/dev/net/tun"));
    return fail(Error::wrap("open /dev/net/tun", common::systemError(errno)));
  }
  if (name.size() >= IFNAMSIZ) return fail(common::systemError(EINVAL));
  ifreq ifr{};
  std::memcpy(ifr.ifr_name, name.data(), name.size());
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  if (::ioctl(fd.get(), TUNSETIFF, &ifr) != 0) return fail(common::systemError(errno));
  int fl = ::fcntl(fd.get(), F_GETFL);
  if (fl < 0 || ::fcntl(fd.get(), F_SETFL, fl | O_NONBLOCK) != 0) return fail(common::systemError(errno));
  // The device takes the descriptor over only when it is made.
  auto t = wireguard::CreateTunFromFd(fd.get(), mtu);
  if (!t) return fail(fromErrorCode(t.error()));
  (void)fd.release();
  return std::move(*t);
}

// Every argument below is named before its await (see CommandRunner).
boost::asio::awaitable<Status> ensureInterfaceAddress(const CommandRunner& cmd, const common::Context& ctx,
                                                      const std::string& iface, const std::string& cidr) {
  const std::string ip = "ip";
  const std::vector<std::string> up{"link", "set", "dev", iface, "up"}, addr{"address", "replace", cidr, "dev", iface};
  if (auto st = co_await cmd(ctx, ip, up); !st) co_return st;
  co_return co_await cmd(ctx, ip, addr);
}

boost::asio::awaitable<Status> ensureNatMasquerade(const CommandRunner& cmd, const common::Context& ctx,
                                                   const std::string& iface, const std::string& natIface) {
  if (natIface.empty()) co_return Status{};
  const std::string iptables = "iptables";
  const std::vector<std::vector<std::string>> rules = {
      {"FORWARD", "-i", iface, "-j", "ACCEPT"},
      {"FORWARD", "-o", iface, "-j", "ACCEPT"},
  };
  for (const auto& r : rules) {
    std::vector<std::string> check = {"-C"};
    check.insert(check.end(), r.begin(), r.end());
    auto present = co_await cmd(ctx, iptables, check);
    if (present) continue;
    std::vector<std::string> add = {"-A"};
    add.insert(add.end(), r.begin(), r.end());
    if (auto st = co_await cmd(ctx, iptables, add); !st) co_return st;
  }
  std::vector<std::string> natRule = {"POSTROUTING", "-o", natIface, "-j", "MASQUERADE"};
  std::vector<std::string> check = {"-t", "nat", "-C"};
  check.insert(check.end(), natRule.begin(), natRule.end());
  auto present = co_await cmd(ctx, iptables, check);
  if (!present) {
    std::vector<std::string> add = {"-t", "nat", "-A"};
    add.insert(add.end(), natRule.begin(), natRule.end());
    if (auto st = co_await cmd(ctx, iptables, add); !st) co_return st;
  }
  co_return Status{};
}

// Address, forwarding and NAT out of natIface (none when empty).
boost::asio::awaitable<Status> ensureNetworking(const CommandRunner& cmd, const common::Context& ctx,
                                                const std::string& iface, const std::string& cidr,
                                                const std::string& natIface) {
  if (auto st = co_await ensureInterfaceAddress(cmd, ctx, iface, cidr); !st) co_return st;
  const std::string sysctl = "sysctl";
  const std::vector<std::string> forward{"-w", "net.ipv4.ip_forward=1"};
  if (auto st = co_await cmd(ctx, sysctl, forward); !st) co_return st;
  co_return co_await ensureNatMasquerade(cmd, ctx, iface, natIface);
}

boost::asio::awaitable<Status> runWithin(std::chrono::nanoseconds limit, common::Context ctx, std::string cmd,
                                         std::vector<std::string> args) {
  common::CommandOptions o;
  o.timeout = limit;
  auto r = co_await common::runCommandAsync(ctx, cmd, args, std::move(o));
  if (!r.error) co_return Status{};
  co_return fail(Error::withCause(fmt::format("{} {}: {} ({})", cmd, common::join(args, " "), r.error->message(),
                                              common::trimSpace(r.output)),
                                  *r.error));
}

}  // namespace

boost::asio::awaitable<Status> run(const common::Context& ctx, const std::string& cmd,
                                   const std::vector<std::string>& args) {
  return runWithin(kCommandTimeLimit, ctx, cmd, args);
}

CommandRunner commandRunnerWithin(std::chrono::nanoseconds limit) {
  return [limit](const common::Context& ctx, const std::string& cmd, const std::vector<std::string>& args) {
    return runWithin(limit, ctx, cmd, args);
  };
}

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

std::function<void(const std::error_code&)> tunWriteErrorSink(std::shared_ptr<TunWriteErrQueue> errQueue) {
  return [q = std::move(errQueue)](const std::error_code& ec) {
    if (q) q->tryPush(fromErrorCode(ec));
  };
}

Result<std::unique_ptr<Runner>> Runner::Start(const std::string& ifaceName, const std::string& addressCIDR,
                                              int listenPort, const std::string& privateKeyFile,
                                              const std::string& natOutIface, int mtu, bool disableVnetHdr,
                                              bool disableUDPOffload, int logLevel,
                                              const std::optional<DerpConfig>& derp, CommandRunner commands) {
  // 1. Validation.
  if (ifaceName.empty()) return fail("missing interface name");
  if (listenPort < 1 || listenPort > 65535) return fail(common::errorf("invalid listen port: {}", listenPort));
  if (privateKeyFile.empty()) return fail("missing private key file");
  if (addressCIDR.empty()) return fail("missing address CIDR");

  // 2. Private key.
  auto privHex = readPrivateKeyFile(privateKeyFile);
  if (!privHex) return fail(privHex.error());

  // 3. TUN.
  auto tun = createTUN(ifaceName, mtu == 0 ? kDefaultMTU : mtu, disableVnetHdr);
  if (!tun) return fail(tun.error());

  // 4. Queues and the record.
  std::unique_ptr<Runner> r(new Runner());
  r->ifaceName = ifaceName;
  r->addressCIDR = addressCIDR;
  r->natOutIface = natOutIface;
  r->stunPackets = std::make_shared<STUNQueue>(kSTUNQueueCapacity);
  r->tunWriteErr = std::make_shared<TunWriteErrQueue>(kTunWriteErrCapacity);
  r->commands = std::move(commands);

  // 5-6. Bind stack. Data-plane counters hook into these callbacks.
  std::shared_ptr<wireguard::Bind> base;
  if (disableUDPOffload) {
    base = std::make_shared<basicBind>();
  } else {
    base = wireguard::CreateStdBind(wireguard::StdBindOptions{.offload = true});
  }
  DemuxCallbacks notes;
  notes.onWireguardBatch = [c = r->counters](uint64_t n) { c->noteWireguardInbound(n); };
  notes.onOutbound = [c = r->counters](uint64_t packets, uint64_t bytes) { c->noteWireguardOutbound(packets, bytes); };
  notes.onSendErr = [c = r->counters](const std::error_code& ec) { c->noteWireguardSendErr(ec); };
  auto demux = std::make_shared<demuxBind>(base, r->stunPackets, std::move(notes));

  // 7. Logger; failed TUN writes reach the watchdog's queue by their own
  //    callback, errno kept.
  auto logger = newDeviceLogger(ifaceName, logLevel);
  wireguard::DeviceOptions devOpts;
  devOpts.on_tun_write_error = tunWriteErrorSink(r->tunWriteErr);

  // 8. Relay: with a usable node key the relay bind sits over the
  //    demultiplexer and becomes the outermost bind.
  std::shared_ptr<wireguard::Bind> outer = demux;
  if (derp) {
    auto list = normalizeWSEndpoints(derp->WsEndpoints);
    std::string primary(common::trimSpace(derp->WsEndpoint));
    if (list.empty() && !primary.empty()) list = {primary};
    if (!list.empty()) primary = list[0];
    std::string nodeKey = common::toLower(common::trimSpace(derp->NodeKeyHex));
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
  auto failClosed = [&](Error e) -> Result<std::unique_ptr<Runner>> {
    dev->Close();
    return fail(std::move(e));
  };

  // 12. Identity and port, dropping whatever peers an earlier run left.
  std::string cfg = "private_key=" + *privHex + "\nlisten_port=" + std::to_string(listenPort) + "\nreplace_peers=true";
  if (auto st = r->ipcSet(cfg); !st) return failClosed(st.error());
  // 13. Up.
  if (auto ec = dev->Up()) return failClosed(fromErrorCode(ec));
  // 14-16. System networking, on a loop of its own: start-up has none turning.
  {
    const common::Context ctx = common::Context::background();
    boost::asio::io_context io(1);
    auto f = boost::asio::co_spawn(io, ensureNetworking(r->commands, ctx, ifaceName, addressCIDR, natOutIface),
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

std::unique_ptr<Runner> Runner::forTesting(IPC ipc, std::shared_ptr<wireguard::Bind> outer,
                                           std::shared_ptr<STUNQueue> stun) {
  std::unique_ptr<Runner> r(new Runner());
  r->testIPC = std::move(ipc);
  r->bind = std::move(outer);
  r->stunPackets = stun ? std::move(stun) : std::make_shared<STUNQueue>(kSTUNQueueCapacity);
  r->tunWriteErr = std::make_shared<TunWriteErrQueue>(kTunWriteErrCapacity);
  r->commands = run;
  return r;
}

Runner::~Runner() { Close(); }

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
  if (d) d->Close();
  if (t) t->Close();
  if (bind && !testIPC) bind->Close();
}

std::shared_ptr<wireguard::Device> Runner::device() const {
  std::lock_guard lk(devMu);
  return dev;
}

std::vector<std::pair<std::string, uint64_t>> Runner::DeviceDrops() const {
  std::vector<std::pair<std::string, uint64_t>> out;
  auto d = device();
  if (!d) return out;
  for (size_t i = 0; i < size_t(wireguard::DropReason::kCount); ++i) {
    auto reason = wireguard::DropReason(i);
    out.emplace_back(std::string(wireguard::DropReasonName(reason)), d->Drops(reason));
  }
  return out;
}

Result<std::string> Runner::ipcGet() {
  if (testIPC) return testIPC->get();
  auto d = device();
  if (!d) return fail("device not started");
  std::string text = d->IpcGet();
  // The text ends with "errno=N"; a non-zero errno is a failure.
  auto pos = text.rfind("errno=");
  if (pos != std::string::npos) {
    auto code = parseDecimal(common::trimSpace(std::string_view(text).substr(pos + 6)));
    if (code && *code != 0) return fail(Error(common::errorf("uapi get failed: errno={}", *code).message(),
                                              common::ErrorKind::Other, static_cast<int>(*code)));
  }
  return text;
}

Status Runner::ipcSet(std::string_view text) {
  if (testIPC) return testIPC->set(text);
  auto d = device();
  if (!d) return fail("device not started");
  auto e = d->IpcSet(text);
  if (!e) return {};
  std::string msg = e.message.empty() ? common::systemError(e.code).message() : e.message;
  return fail(Error(msg, common::ErrorKind::Other, e.code));
}

namespace {

std::vector<std::pair<std::string, DumpPeer>> parseDumpHex(std::string_view text, bool base64Keys, bool everyPeer);

struct DesiredSet {
  struct Want {
    std::string psk, allowed;
  };
  std::vector<std::string> order;  // hex keys, first appearance first
  std::unordered_map<std::string, Want> want;
};

// The desired peers under their hex keys; a later entry for the same key wins.
Result<DesiredSet> desiredSet(const std::vector<Peer>& desired) {
  DesiredSet d;
  d.order.reserve(desired.size());
  d.want.reserve(desired.size());
  for (const auto& p : desired) {
    std::string_view pub = common::trimSpace(p.PublicKey);
    std::string_view allowed = common::trimSpace(p.AllowedIP);
    if (pub.empty() || allowed.empty()) continue;
    auto hex = normalizeKeyToHex(pub);
    if (!hex) return fail(Error::wrap("invalid peer public key", hex.error()));
    auto [it, fresh] = d.want.try_emplace(*hex);
    if (fresh) d.order.push_back(*hex);
    it->second = DesiredSet::Want{std::string(common::trimSpace(p.PresharedKey)), std::string(allowed)};
  }
  return d;
}

// current: the device's peers as (hex key, preshared key set).
Result<std::string> setText(const DesiredSet& d, const std::vector<std::pair<std::string, bool>>& current) {
  std::unordered_map<std::string_view, bool> havePSK;
  std::vector<std::string_view> currentOrder;
  havePSK.reserve(current.size());
  for (const auto& [hex, pskSet] : current) {
    auto [it, fresh] = havePSK.try_emplace(hex, pskSet);
    if (fresh) currentOrder.push_back(hex);
    it->second = pskSet;
  }
  std::string out;
  out.reserve((currentOrder.size() + d.order.size()) * 160);
  auto line = [&](std::string_view k, std::string_view v) {
    if (!out.empty()) out += '\n';
    out.append(k).append(v);
  };
  for (const auto& hex : currentOrder) {
    if (d.want.count(std::string(hex))) continue;
    line("public_key=", hex);
    line("remove=", "true");
  }
  static const std::string kZeroKey(64, '0');
  for (const auto& hex : d.order) {
    const auto& w = d.want.at(hex);
    line("public_key=", hex);
    line("replace_allowed_ips=", "true");
    if (!w.psk.empty()) {
      auto pskHex = normalizeKeyToHex(w.psk);
      if (!pskHex) return fail(Error::wrap("invalid preshared key", pskHex.error()));
      line("preshared_key=", *pskHex);
    } else if (auto it = havePSK.find(hex); it != havePSK.end() && it->second) {
      line("preshared_key=", kZeroKey);
    }
    line("allowed_ip=", w.allowed);
  }
  return out;
}

}  // namespace

Result<std::string> applyPeersText(const std::vector<Peer>& desired, const std::vector<DumpPeer>& current) {
  auto d = desiredSet(desired);
  if (!d) return fail(d.error());
  std::vector<std::pair<std::string, bool>> cur;
  for (const auto& c : current)
    if (auto hex = normalizeKeyToHex(c.PublicKey)) cur.emplace_back(*hex, c.PresharedKeySet);
  return setText(*d, cur);
}

Status Runner::ApplyPeers(const std::vector<Peer>& peers) {
  if (!device() && !testIPC) return fail("device not started");
  std::lock_guard lk(applyMu);
  auto desired = desiredSet(peers);  // bad keys refuse the set before anything is read or written
  if (!desired) return fail(desired.error());
  auto dump = ipcGet();
  if (!dump) return fail(dump.error());
  // Every peer the device has, bare ones included: a peer without allowed
  // IP, endpoint or handshake is left out of dumps but must still be removable.
  std::vector<std::pair<std::string, bool>> current;
  for (auto& [hex, p] : parseDumpHex(*dump, false, true)) current.emplace_back(std::move(hex), p.PresharedKeySet);
  auto text = setText(*desired, current);
  if (!text) return fail(text.error());
  if (text->empty()) return {};
  return ipcSet(*text);
}

namespace {

// The dump with each peer's hex key kept beside its record; the records'
// base64 keys are filled only when asked for (applying peers needs only hex).
// Without everyPeer, peers with no allowed IP, endpoint or handshake are left
// out, as the status dump shows them.
std::vector<std::pair<std::string, DumpPeer>> parseDumpHex(std::string_view text, bool base64Keys, bool everyPeer) {
  struct Accum {
    std::optional<std::string> pubHex;
    DumpPeer p;
  };
  std::vector<std::pair<std::string, DumpPeer>> out;
  std::optional<Accum> acc;
  auto flush = [&] {
    if (acc && acc->pubHex && (everyPeer || acc->p.AllowedIPs || acc->p.Endpoint || acc->p.LatestHandshakeAt)) {
      if (base64Keys) {
        if (auto b64 = hexKeyToBase64(*acc->pubHex)) acc->p.PublicKey = *b64;
      }
      out.emplace_back(common::toLower(*acc->pubHex), std::move(acc->p));
    }
    acc.reset();
  };
  forEachLine(text, [&](std::string_view line) {
    std::string_view key, value;
    if (!splitLine(line, key, value)) return;
    key = common::trimSpace(key);
    if (key == "public_key") {
      flush();
      acc.emplace();
      if (value.size() == 64 && isHex(value)) acc->pubHex = std::string(value);
      return;
    }
    if (!acc) return;
    DumpPeer& p = acc->p;
    if (key == "endpoint") {
      if (!value.empty() && value != "(none)") p.Endpoint = std::string(value);
    } else if (key == "allowed_ip") {
      if (!value.empty()) {
        if (!p.AllowedIPs) p.AllowedIPs.emplace();
        p.AllowedIPs->emplace_back(value);
      }
    } else if (key == "preshared_key") {
      p.PresharedKeySet = value.size() == 64 && isHex(value) && value != std::string(64, '0');
    } else if (key == "last_handshake_time_sec") {
      if (auto n = parseDecimal(value); n && *n > 0) p.LatestHandshakeAt = *n;
    } else if (key == "rx_bytes") {
      if (auto n = parseDecimal(value); n && *n >= 0) p.RxBytes = *n;
    } else if (key == "tx_bytes") {
      if (auto n = parseDecimal(value); n && *n >= 0) p.TxBytes = *n;
    } else if (key == "persistent_keepalive_interval") {
      if (auto n = parseDecimal(value); n && *n >= 0) p.PersistentKeepaliveSeconds = *n;
    }
  });
  flush();
  return out;
}

}  // namespace

std::vector<DumpPeer> parseDump(std::string_view text) {
  std::vector<DumpPeer> out;
  for (auto& [hex, p] : parseDumpHex(text, true, false)) out.push_back(std::move(p));
  return out;
}

std::vector<PeerHandshake> parseHandshakes(std::string_view text) {
  struct Entry {
    std::optional<std::string> pubHex;
    std::optional<int64_t> sec, nsec;
  };
  std::vector<PeerHandshake> out;
  std::optional<Entry> e;
  auto flush = [&] {
    if (e && e->pubHex && e->sec && *e->sec > 0) {
      if (auto b64 = hexKeyToBase64(*e->pubHex)) {
        auto t = std::chrono::system_clock::time_point(std::chrono::seconds(*e->sec)) +
                 std::chrono::nanoseconds(e->nsec.value_or(0));
        out.push_back(PeerHandshake{*b64, std::chrono::time_point_cast<std::chrono::system_clock::duration>(t)});
      }
    }
    e.reset();
  };
  forEachLine(text, [&](std::string_view line) {
    std::string_view key, value;
    if (!splitLine(line, key, value)) return;
    if (key == "public_key") {
      flush();
      e.emplace();
      if (value.size() == 64 && isHex(value)) e->pubHex = std::string(value);
    } else if (e && key == "last_handshake_time_sec") {
      if (auto n = parseDecimal(value)) e->sec = *n;
    } else if (e && key == "last_handshake_time_nsec") {
      if (auto n = parseDecimal(value)) e->nsec = *n;
    }
  });
  flush();
  return out;
}

Result<std::vector<DumpPeer>> Runner::DumpPeers() {
  auto text = ipcGet();
  if (!text) return fail(text.error());
  return parseDump(*text);
}

Result<std::vector<PeerHandshake>> Runner::PeerHandshakes() {
  auto text = ipcGet();
  if (!text) return fail(text.error());
  return parseHandshakes(*text);
}

Result<HandshakeStarts> Runner::InitiateHandshakes(const std::vector<HandshakeTarget>& targets) {
  auto d = testIPC ? testIPC->device : device();
  if (!d) return fail("device not started");
  HandshakeStarts out;
  for (const auto& t : targets) {
    auto key = decodeKey(t.PublicKey);
    if (!key) {
      ++out.other;
      continue;
    }
    using HS = wireguard::Device::HandshakeStart;
    switch (d->InitiateHandshake(*key, common::trimSpace(t.Endpoint))) {
      case HS::kSent: ++out.sent; break;
      case HS::kUnknownPeer: ++out.unknownPeer; break;
      case HS::kInvalidEndpoint: ++out.invalidEndpoint; break;
      case HS::kNoEndpoint:
      case HS::kDown: ++out.other; break;
    }
  }
  return out;
}

std::string Runner::natOutInterface() const {
  std::lock_guard lk(natMu);
  return natOutIface;
}

boost::asio::awaitable<Status> Runner::EnsureSystemNetworking(common::Context ctx, std::string natOverride) {
  if (ifaceName.empty() || addressCIDR.empty()) co_return fail("missing runner iface/address");
  std::string nat(common::trimSpace(natOverride));
  if (nat.empty()) nat = std::string(common::trimSpace(natOutInterface()));
  if (auto st = co_await ensureNetworking(commands, ctx, ifaceName, addressCIDR, nat); !st) co_return st;
  if (!nat.empty()) {
    std::lock_guard lk(natMu);
    natOutIface = nat;
  }
  co_return Status{};
}

Status Runner::ApplyRelayCredential(const RelayCredential& c) {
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
  return derpC ? derpC->EndpointChanges() : nullptr;
}

}  // namespace wg
