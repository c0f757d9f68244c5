// The packet stream beside a control session, and the two packet forwarders:
// a NAT-ed TUN interface, and a UDP-only forwarder that needs no interface.
#include <fcntl.h>
#include <net/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/asio.h"
#include "common/command.h"
#include "common/fd.h"
#include "common/log.h"
#include "common/netaddr.h"
#include "common/strings.h"
#include "internal.h"
#include "tunnelprobe/responder.h"
#include "common/thread.h"

namespace masque {

using asio::ip::udp;
using Steady = std::chrono::steady_clock;

// ---------------------------------------------------------------- frame writer

common::Status PacketFrameWriter::WritePacket(ByteView pkt) {
  // An empty packet is dropped here with success, before framing, so nothing is queued for it.
  if (pkt.empty()) return {};
  auto f = encodePacketFrame(pkt);
  // A packet too large for the 2-byte length prefix is reported to the caller as an error, not
  // dropped.
  if (!f.error.empty()) return common::fail(f.error);
  if (closed_.load()) return common::fail(common::Error("connect-ip packet stream closed", common::ErrorKind::Closed));
  // try_send never waits. When it fails on an open channel, the frame is counted in dropped_ and
  // the call still reports success. Only a closed writer or a closed channel turns a failed send
  // into an error.
  if (!ch_.try_send(boost::system::error_code{}, std::move(f.frame))) {
    if (closed_.load() || !ch_.is_open()) return common::fail(common::Error("connect-ip packet stream closed", common::ErrorKind::Closed));
    dropped_++;
  }
  return {};
}

// The flag is set before the channel closes, so WritePacket refuses new frames at once. Closing
// the channel also ends pump's pending receive with an error.
void PacketFrameWriter::close() {
  closed_.store(true);
  ch_.close();
}

// The channel's single consumer: each frame becomes exactly one stream write. The loop ends with a
// Closed error once the channel is closed. A failed write closes the writer, so later WritePacket
// calls fail instead of queueing frames that nobody sends.
Task<common::Status> PacketFrameWriter::pump(Context ctx, net::Http2Stream& stream) {
  while (true) {
    boost::system::error_code ec;
    Bytes frame = co_await ch_.async_receive(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return common::fail(common::Error("connect-ip packet stream closed", common::ErrorKind::Closed));
    // Whole frames only: one write per frame, from this one task.
    auto st = co_await stream.write(ctx, asio::buffer(frame));
    if (!st) {
      close();
      co_return st;
    }
  }
}

// Mode is trimmed and lowercased. An empty mode means "tun"; an unknown mode is logged and also
// becomes "tun". Blank text fields take defaults, and an MTU below 1 becomes 1400. A missing log
// function is replaced by a no-op, so callers can always call s.log.
ForwarderSettings connectIPPacketForwarderConfig(const Config& cfg, ReplyFunc reply, LogFunc log) {
  ForwarderSettings s;
  if (!log) log = [](const std::string&) {};
  std::string mode = common::toLower(common::trimSpace(cfg.ConnectIPPacketEgressMode));
  if (mode.empty()) mode = "tun";
  if (mode != "tun" && mode != "udp") {
    log(fmt::format("[device-agent] connect-ip packet egress mode {} unknown; using {}",
                    common::quote(cfg.ConnectIPPacketEgressMode), "tun"));
    mode = "tun";
  }
  // The value is trimmed before the test, so a setting of only white space also takes the default.
  auto orDefault = [](const std::string& v, const char* d) {
    std::string t(common::trimSpace(v));
    return t.empty() ? std::string(d) : t;
  };
  s.mode = mode;
  s.tunInterface = orDefault(cfg.ConnectIPPacketTunInterface, "tvkcip0");
  s.tunAddress = orDefault(cfg.ConnectIPPacketTunAddressCIDR, "100.96.0.1/24");
  s.clientPrefixes = orDefault(cfg.ConnectIPPacketClientPrefixes, "100.96.0.0/24,100.97.0.0/20");
  s.mtu = cfg.ConnectIPPacketTunMTU < 1 ? 1400 : cfg.ConnectIPPacketTunMTU;
  // No default here: an empty NAT-out interface makes configureConnectIPTun skip every NAT rule.
  s.natOutInterface = std::string(common::trimSpace(cfg.ConnectIPPacketNatOutInterface));
  s.reply = std::move(reply);
  s.log = std::move(log);
  return s;
}

// ---------------------------------------------------------------- packet session

void Runner::Impl::markPacket(Runner& r, const std::string& state, const common::Error* err) {
  // Packet-session status is updated under statusMu_, the lock Status() reads it under. "active"
  // stamps the connect time and clears the last error. Every other state clears the connect time.
  // "connecting" also counts an attempt. "retrying" with an error records a normalized error text
  // and its time.
  std::lock_guard lk(r.statusMu_);
  auto& s = r.status_;
  s.packetState = state;
  if (state == "active") {
    s.packetConnectedAt = SysTime::clock::now();
    s.packetLastError.clear();
    s.packetLastErrorAt.reset();
    return;
  }
  s.packetConnectedAt.reset();
  if (state == "connecting") s.packetAttempts++;
  if (state == "retrying" && err) {
    s.packetLastError = connectIPPacketStatusError(err);
    s.packetLastErrorAt = SysTime::clock::now();
  }
}

// Retries until ctx ends. The wait starts at 1 s and doubles up to 30 s, but an attempt that
// lasted at least 30 s waits only 1 s. Example: attempts failing after 2 s wait 1, 2, 4, 8, 16,
// 30, 30 s. An attempt that ran 45 s waits 1 s, and the next short failure then waits 2 s.
Task<void> Runner::Impl::runConnectIPPacketSession(std::shared_ptr<Runner> r, Context ctx, SessionCredential c,
                                                   Pools pools) {
  auto delay = std::chrono::nanoseconds(std::chrono::seconds(1));
  while (true) {
    markPacket(*r, "connecting", nullptr);
    auto start = Steady::now();
    auto st = co_await connectIPPacketSessionOnce(r, ctx, c, pools);
    // Once the context has ended, the loop leaves without marking "retrying" or logging the end.
    if (ctx.done()) break;
    // An attempt that returns without error still counts as "retrying", but with no error
    // recorded.
    markPacket(*r, "retrying", st ? nullptr : &st.error());
    if (!st) common::logf("[device-agent] connect-ip packet session ended: {}", st.error().message());
    auto use = Steady::now() - start >= std::chrono::seconds(30) ? std::chrono::nanoseconds(std::chrono::seconds(1)) : delay;
    if (!co_await common::sleepFor(ctx, use)) break;
    delay = std::min<std::chrono::nanoseconds>(use * 2, std::chrono::seconds(30));
  }
  // After ctx ends, status shows the packet session waiting for a new control session.
  markPacket(*r, "waiting_control_session", nullptr);
}

// One attempt: POST /device/connect-ip/packets with the session's auth and session-id headers,
// which must answer 200. Then the forwarder is built and frames are read until the stream fails or
// ends. Each packet goes to the forwarder, and its replies return through the PacketFrameWriter,
// whose pump writes to the same stream.
Task<common::Status> Runner::Impl::connectIPPacketSessionOnce(std::shared_ptr<Runner> r, Context sctx,
                                                      const SessionCredential& c, const Pools& pools) {
  // Child context: the guard cancels it on every exit path, which also ends the detached pump
  // sharing ctx.
  auto [ctx, cancel] = sctx.withCancel();
  struct Guard {
    common::CancelFunc cancel;
    ~Guard() { cancel(); }
  } guard{cancel};
  net::Http2Request req;
  req.method = "POST";
  req.path = "/device/connect-ip/packets";
  req.headers.push_back({c.authHeaderName, c.authHeaderValue});
  req.headers.push_back({"X-TOVEK-Device-Session-ID", c.deviceSessionID});
  auto opened = co_await pools.client->open(ctx, std::move(req));
  if (!opened) co_return std::unexpected(opened.error());
  std::shared_ptr<net::Http2Stream> stream = std::move(*opened);
  auto head = co_await stream->response(ctx);
  // When the parent context has ended, its error is reported rather than the stream error the
  // cancellation caused.
  if (!head) co_return common::fail(sctx.done() ? *sctx.err() : head.error());
  if (head->status != 200) {
    // At most 4096 body bytes become the error text; a failed read leaves the text empty.
    auto body = co_await stream->readAll(ctx, 4096);
    std::string text = body ? std::string(common::trimSpace(*body)) : std::string();
    co_return common::fail(fmt::format("connect-ip packet session HTTP {}: {}", head->status, text));
  }
  common::logf("[device-agent] connect-ip packet session attached (relay={} session={})", c.relayOrigin,
               c.deviceSessionID);
  // The writer exists before the forwarder because the forwarder's reply function captures it.
  auto writer = std::make_shared<PacketFrameWriter>(r->ex_);
  auto settings = connectIPPacketForwarderConfig(
      r->cfg_, [writer](ByteView p) { return writer->WritePacket(p); },
      [](const std::string& line) { common::logLine(line); });
  auto created = co_await newConnectIPPacketForwarder(ctx, r->ex_, std::move(settings));
  if (!created) {
    // Closing the writer here ensures nothing can queue frames for a session that never started.
    writer->close();
    co_return std::unexpected(created.error());
  }
  std::unique_ptr<PacketForwarder> fwd = std::move(*created);
  markPacket(*r, "active", nullptr);
  common::logf("[device-agent] connect-ip packet egress ready (relay={} session={})", c.relayOrigin,
               c.deviceSessionID);
  // The pump holds shared_ptrs to writer and stream, so both live as long as it runs;
  // writer->close() below ends its receive.
  asio::co_spawn(r->ex_,
                 [writer, stream, ctx]() -> Task<void> { co_await writer->pump(ctx, *stream); },
                 asio::detached);
  PacketFrameDecoder dec;
  // A frame may span several reads; the decoder keeps partial bytes between pushes.
  std::vector<uint8_t> buf(64 * 1024);
  common::Status result;
  while (true) {
    auto n = co_await stream->read(ctx, asio::buffer(buf));
    if (!n) {
      result = common::fail(sctx.done() ? *sctx.err() : n.error());
      break;
    }
    // Zero bytes means the stream ended. At a frame boundary it is the plain EOF error; inside a
    // frame it is "unexpected EOF". The parent context's error replaces either once that context
    // has ended.
    if (*n == 0) {
      result = common::fail(dec.atBoundary() ? eofError() : common::Error("unexpected EOF"));
      if (sctx.done()) result = common::fail(*sctx.err());
      break;
    }
    dec.push(ByteView(buf.data(), *n));
    bool failed = false;
    while (true) {
      auto step = dec.next();
      if (step == PacketFrameDecoder::Step::NeedMore) break;
      if (step == PacketFrameDecoder::Step::Error) {
        result = common::fail(dec.error());
        failed = true;
        break;
      }
      fwd->HandlePacket(dec.packet());
    }
    if (failed) break;
  }
  // Ends the pump task and makes any reply still arriving from the forwarder fail with Closed.
  writer->close();
  // Closing joins the TUN reader thread: on the pool, never on the loop.
  PacketForwarder* f = fwd.get();
  co_await common::offload([f] { f->Close(); });
  co_return result;
}

// ---------------------------------------------------------------- commands

namespace {

// Each set-up command is a child awaited with its own time limit: a hung
// `ip` or `iptables` fails the session instead of holding anything.
constexpr std::chrono::seconds kCommandTimeout{10};

// prog is a literal and opts a named object: GCC 12 destroys a temporary
// with a destructor twice when it is a coroutine's argument inside co_await.
Task<common::Status> runConnectIPCommand(Context ctx, const char* prog, std::vector<std::string> args) {
  common::CommandOptions opts;
  opts.timeout = kCommandTimeout;
  std::string program(prog);
  auto r = co_await common::runCommandAsync(ctx, program, args, opts);
  // The error text names the program, its arguments, the error and the trimmed output, and keeps
  // the original error as its cause.
  if (r.error) {
    co_return common::fail(common::Error::withCause(
        fmt::format("{} {}: {} ({})", prog, common::join(args, " "), r.error->message(), common::trimSpace(r.output)),
        *r.error));
  }
  co_return common::Status{};
}

}  // namespace

Result<std::vector<std::string>> connectIPClientPrefixes(std::string_view address, std::string_view prefixes) {
  std::string a(common::trimSpace(address));
  auto p = common::Prefix::parse(a);
  if (!p) return common::fail(common::Error::wrap(fmt::format("parse connect-ip TUN address {}", common::quote(a)), p.error()));
  if (!p->addr.is4()) return common::fail(fmt::format("connect-ip TUN address {} must be IPv4", common::quote(a)));
  std::vector<std::string> out{p->masked().toString()};
  std::string piece;
  auto flush = [&]() -> common::Status {
    if (piece.empty()) return {};
    auto q = common::Prefix::parse(piece);
    if (!q) return common::fail(common::Error::wrap(fmt::format("parse connect-ip client prefix {}", common::quote(piece)), q.error()));
    if (!q->addr.is4()) return common::fail(fmt::format("connect-ip client prefix {} must be IPv4", common::quote(piece)));
    std::string net = q->masked().toString();
    if (std::find(out.begin(), out.end(), net) == out.end()) out.push_back(net);
    piece.clear();
    return {};
  };
  for (char ch : prefixes) {
    if (ch == ',' || ch == ';' || ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n') {
      if (auto st = flush(); !st) return std::unexpected(st.error());
    } else {
      piece.push_back(ch);
    }
  }
  // Flushes the last prefix, which has no separator after it.
  if (auto st = flush(); !st) return std::unexpected(st.error());
  return out;
}

// Each rule lacks only its action word. The list accepts forwarding in and out of the TUN and
// clamps the MSS of SYN packets in both directions in the mangle table. It adds one MASQUERADE
// rule per prefix leaving natOut.
std::vector<std::vector<std::string>> connectIPNatRulePairs(const std::string& iface,
                                                            const std::vector<std::string>& prefixes,
                                                            const std::string& natOut) {
  std::vector<std::vector<std::string>> rules = {
      {"FORWARD", "-i", iface, "-j", "ACCEPT"},
      {"FORWARD", "-o", iface, "-j", "ACCEPT"},
      {"-t", "mangle", "FORWARD", "-i", iface, "-p", "tcp", "--tcp-flags", "SYN,RST", "SYN", "-j", "TCPMSS",
       "--clamp-mss-to-pmtu"},
      {"-t", "mangle", "FORWARD", "-o", iface, "-p", "tcp", "--tcp-flags", "SYN,RST", "SYN", "-j", "TCPMSS",
       "--clamp-mss-to-pmtu"},
  };
  for (const auto& p : prefixes) rules.push_back({"-t", "nat", "POSTROUTING", "-s", p, "-o", natOut, "-j", "MASQUERADE"});
  return rules;
}

namespace {

// The rule with its action word ("-C" or "-A") before the chain.
std::vector<std::string> withAction(const std::vector<std::string>& rule, const char* action) {
  // The action goes before the first word that is neither "-t" nor the table name after it.
  // Example: {"-t","nat","POSTROUTING",...} becomes {"-t","nat","-A","POSTROUTING",...}, and
  // {"FORWARD",...} becomes {"-A","FORWARD",...}.
  std::vector<std::string> out;
  bool placed = false;
  for (std::size_t i = 0; i < rule.size(); ++i) {
    if (!placed && rule[i] != "-t" && (i == 0 || rule[i - 1] != "-t")) {
      out.push_back(action);
      placed = true;
    }
    out.push_back(rule[i]);
  }
  return out;
}

Task<common::Status> ensureConnectIPNat(Context ctx, std::string iface, std::vector<std::string> prefixes,
                                        std::string natOut) {
  // Each rule is checked with "-C" and appended with "-A" only when the check fails, so repeated
  // sessions do not stack duplicate rules. Any check failure counts as absent. A failed append
  // ends the loop and leaves earlier rules in place.
  for (const auto& rule : connectIPNatRulePairs(iface, prefixes, natOut)) {
    auto check = withAction(rule, "-C"), add = withAction(rule, "-A");
    if (co_await runConnectIPCommand(ctx, "iptables", std::move(check))) continue;
    if (auto st = co_await runConnectIPCommand(ctx, "iptables", std::move(add)); !st) co_return st;
  }
  co_return common::Status{};
}

// IFF_TUN with IFF_NO_PI makes reads and writes raw IP packets with no packet-info header. The
// descriptor is non-blocking.
Result<common::UniqueFd> openConnectIPTunOnce(const std::string& name) {
  const char* path = "/dev/net/tun";
  common::UniqueFd fd(::open(path, O_RDWR | O_CLOEXEC | O_NONBLOCK));
  if (!fd) {
    int e = errno;
    if (e == ENOENT) return common::fail(fmt::format("connect-ip TUN {} failed; {} does not exist", common::quote(name), path));
    return common::fail(common::systemError(fmt::format("open {}", path), e));
  }
  // ifr_name needs room for its terminating NUL, hence >= IFNAMSIZ; ifr{} zeroes the rest of the
  // name.
  if (name.size() >= IFNAMSIZ) return common::fail(common::systemError(EINVAL));
  ifreq ifr{};
  std::memcpy(ifr.ifr_name, name.data(), name.size());
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  if (::ioctl(fd.get(), TUNSETIFF, &ifr) < 0) return common::fail(common::systemError(errno));
  return fd;
}

// Only EBUSY gets a second try: the interface is deleted with `ip link delete` and opened once
// more. Other errors, and the result of the second open, are returned as they are.
Task<Result<common::UniqueFd>> openConnectIPTunRecoverStale(Context ctx, std::string name, LogFunc log) {
  auto fd = openConnectIPTunOnce(name);
  if (fd || fd.error().sysErrno() != EBUSY) co_return fd;
  log(fmt::format("[device-agent] connect-ip TUN busy; deleting stale iface={} and retrying", name));
  std::vector<std::string> del{"link", "delete", "dev", name};
  if (auto st = co_await runConnectIPCommand(ctx, "ip", std::move(del)); !st)
    co_return common::fail(common::Error::wrap(
        fmt::format("connect-ip TUN {} busy and stale interface delete failed", common::quote(name)), st.error()));
  co_return openConnectIPTunOnce(name);
}

// Order: MTU, address, link up, then a route for each client prefix except the first. The first is
// the TUN address's network, which the address itself routes. IP forwarding follows, then NAT only
// when an out interface is set. The first failing command ends the sequence, and earlier steps are
// not undone.
Task<common::Status> configureConnectIPTun(Context ctx, const ForwarderSettings& s) {
  if (s.tunInterface.empty()) co_return common::fail("connect-ip TUN interface is empty");
  if (s.tunAddress.empty()) co_return common::fail("connect-ip TUN address CIDR is empty");
  if (s.mtu <= 0) co_return common::fail(fmt::format("connect-ip TUN MTU invalid: {}", s.mtu));
  const std::string& dev = s.tunInterface;
  std::vector<std::vector<std::string>> steps = {
      {"link", "set", "dev", dev, "mtu", std::to_string(s.mtu)},
      {"address", "replace", s.tunAddress, "dev", dev},
      {"link", "set", "dev", dev, "up"},
  };
  // Prefixes are parsed before any command runs, so a bad prefix leaves the system untouched.
  auto prefixes = connectIPClientPrefixes(s.tunAddress, s.clientPrefixes);
  if (!prefixes) co_return std::unexpected(prefixes.error());
  for (std::size_t i = 1; i < prefixes->size(); ++i) steps.push_back({"route", "replace", (*prefixes)[i], "dev", dev});
  for (auto& args : steps)
    if (auto st = co_await runConnectIPCommand(ctx, "ip", std::move(args)); !st) co_return st;
  std::vector<std::string> forward{"-w", "net.ipv4.ip_forward=1"};
  if (auto st = co_await runConnectIPCommand(ctx, "sysctl", std::move(forward)); !st) co_return st;
  if (!s.natOutInterface.empty()) co_return co_await ensureConnectIPNat(ctx, dev, *prefixes, s.natOutInterface);
  co_return common::Status{};
}

// An in-tunnel probe addressed to the probe port gets its answer here.
std::optional<Bytes> connectIPDeviceProbeReply(ByteView pkt) {
  // Non-UDP packets, other ports and payloads the responder does not answer give nullopt. The
  // caller then forwards the packet normally. A reply swaps source and destination addresses and
  // ports.
  auto u = parseIPv4UDPPacket(pkt);
  if (!u || u->dstPort != tunnelprobe::kPort) return std::nullopt;
  auto answer = tunnelprobe::ResponseForPayload(u->payload);
  if (!answer) return std::nullopt;
  return buildIPv4UDPPacket(u->dst, u->dstPort, u->src, u->srcPort, ByteView(answer->data(), answer->size()));
}

// Two directions. HandlePacket writes relay packets into the TUN from the session task. A thread
// of its own reads the TUN and passes each packet to s_.reply. Close wakes that thread through an
// eventfd and joins it.
class TunForwarder : public PacketForwarder {
 public:
  TunForwarder(common::UniqueFd fd, common::UniqueFd wake, ForwarderSettings s)
      : fd_(std::move(fd)), wake_(std::move(wake)), s_(std::move(s)) {}
  ~TunForwarder() override { Close(); }

  void start() {
    thread_ = std::thread([this] {
      common::nameThread("egress-tun");
      readLoop();
    });
  }

  void HandlePacket(ByteView pkt) override {
    if (pkt.empty()) return;
    // A probe answer goes straight back through the reply writer and never touches the TUN. It
    // counts as traffic from the TUN.
    if (auto reply = connectIPDeviceProbeReply(pkt)) {
      if (auto st = s_.reply(*reply); !st) {
        replyWriteErrors_++;
        s_.log(fmt::format("[device-agent] connect-ip probe reply write failed: {}", st.error().message()));
        return;
      }
      probeReplies_++;
      packetsFromTun_++;
      bytesFromTun_ += reply->size();
      sample("probe_reply", *reply, sampledFromTun_);
      return;
    }
    ssize_t n;
    {
      std::lock_guard lk(writeMu_);
      // writeMu_ serializes TUN writes. The descriptor is non-blocking, so a full device queue
      // fails the write; the packet is then counted as a write error and dropped.
      n = ::write(fd_.get(), pkt.data(), pkt.size());
    }
    if (n < 0) {
      tunWriteErrors_++;
      s_.log(fmt::format("[device-agent] connect-ip TUN write failed: {}", common::systemError("write", errno).message()));
      return;
    }
    packetsToTun_++;
    bytesToTun_ += pkt.size();
    sample("to_tun", pkt, sampledToTun_);
  }

  void Close() override {
    // call_once lets both the destructor and an explicit Close run this safely. The thread is
    // joined before fd_ is reset, so the reader never polls a closed descriptor.
    std::call_once(closeOnce_, [this] {
      uint64_t one = 1;
      // The eventfd write makes the reader's second poll entry readable, which ends its loop.
      [[maybe_unused]] auto w = ::write(wake_.get(), &one, sizeof one);
      if (thread_.joinable()) thread_.join();
      fd_.reset();
      s_.log("[device-agent] connect-ip TUN final stats " + statsText());
    });
  }

  uint64_t probeReplies() const { return probeReplies_; }

 private:
  std::string statsText() const {
    return fmt::format("toTun={}/{} fromTun={}/{} probeReplies={} tunWriteErr={} replyWriteErr={}",
                       packetsToTun_.load(), formatConnectIPBytes(bytesToTun_), packetsFromTun_.load(),
                       formatConnectIPBytes(bytesFromTun_), probeReplies_.load(), tunWriteErrors_.load(),
                       replyWriteErrors_.load());
  }
  void sample(const char* dir, ByteView pkt, std::atomic<uint64_t>& counter) {
    // Only the first 12 packets of each counter are logged.
    if (++counter <= 12)
      s_.log(fmt::format("[device-agent] connect-ip TUN packet direction={} {}", dir, connectIPPacketSummary(pkt)));
  }

  // The packet path's own thread: reads the TUN, frames replies, and logs
  // statistics every 5 s while packets move.
  void readLoop() {
    // The poll timeout is the time left until the next stats check, clamped at zero, so an overdue
    // check polls without waiting.
    std::vector<uint8_t> buf(65535);
    uint64_t lastTo = 0, lastFrom = 0;
    auto nextStats = Steady::now() + std::chrono::seconds(5);
    while (true) {
      pollfd pf[2] = {{fd_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
      int ms = static_cast<int>(std::max<int64_t>(
          0, std::chrono::duration_cast<std::chrono::milliseconds>(nextStats - Steady::now()).count()));
      int rc = ::poll(pf, 2, ms);
      if (rc < 0 && errno != EINTR) {
        s_.log(fmt::format("[device-agent] connect-ip TUN read stopped: {}", common::systemError("poll", errno).message()));
        return;
      }
      // The wake-up is tested before any read, so Close ends the loop even while packets are
      // pending.
      if (pf[1].revents) return;
      if (Steady::now() >= nextStats) {
        nextStats = Steady::now() + std::chrono::seconds(5);
        // Stats are logged only when the packet counts moved since the last line.
        if (packetsToTun_ != lastTo || packetsFromTun_ != lastFrom) {
          lastTo = packetsToTun_;
          lastFrom = packetsFromTun_;
          s_.log("[device-agent] connect-ip TUN stats " + statsText());
        }
      }
      // Covers a timeout, an interrupted poll and a wake without TUN input. POLLERR and POLLHUP
      // still lead to a read, whose error ends the loop.
      if (rc <= 0 || !(pf[0].revents & (POLLIN | POLLERR | POLLHUP))) continue;
      ssize_t n = ::read(fd_.get(), buf.data(), buf.size());
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) continue;
        s_.log(fmt::format("[device-agent] connect-ip TUN read stopped: {}", common::systemError("read", errno).message()));
        return;
      }
      if (n == 0) continue;
      ByteView pkt(buf.data(), static_cast<std::size_t>(n));
      // A failed reply write ends the thread, since the packet stream can take no more; the TUN
      // itself stays open until Close.
      if (auto st = s_.reply(pkt); !st) {
        replyWriteErrors_++;
        s_.log(fmt::format("[device-agent] connect-ip packet reply write failed: {}", st.error().message()));
        return;
      }
      packetsFromTun_++;
      bytesFromTun_ += static_cast<uint64_t>(n);
      sample("from_tun", pkt, sampledFromTun_);
    }
  }

  common::UniqueFd fd_;
  common::UniqueFd wake_;
  ForwarderSettings s_;
  std::mutex writeMu_;
  std::once_flag closeOnce_;
  std::thread thread_;
  std::atomic<uint64_t> packetsToTun_{0}, bytesToTun_{0}, packetsFromTun_{0}, bytesFromTun_{0};
  std::atomic<uint64_t> tunWriteErrors_{0}, replyWriteErrors_{0}, probeReplies_{0};
  std::atomic<uint64_t> sampledToTun_{0}, sampledFromTun_{0};
};

// Opens the TUN, configures it, creates the wake eventfd, then starts the reader. A failure after
// opening closes the descriptor but leaves any system configuration already applied.
Task<Result<std::unique_ptr<PacketForwarder>>> newConnectIPTunForwarder(Context ctx, ForwarderSettings s) {
  auto fd = co_await openConnectIPTunRecoverStale(ctx, s.tunInterface, s.log);
  if (!fd) co_return std::unexpected(fd.error());
  if (auto st = co_await configureConnectIPTun(ctx, s); !st) co_return std::unexpected(st.error());
  common::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) co_return common::fail(common::systemError("eventfd", errno));
  s.log(fmt::format("[device-agent] connect-ip packet egress TUN ready iface={} address={} mtu={} nat_out={}",
                    s.tunInterface, s.tunAddress, s.mtu, s.natOutInterface));
  auto f = std::make_unique<TunForwarder>(std::move(*fd), std::move(wake), std::move(s));
  f->start();
  co_return std::unique_ptr<PacketForwarder>(std::move(f));
}

// ---------------------------------------------------------------- UDP-only

class UDPForwarder : public PacketForwarder, public std::enable_shared_from_this<UDPForwarder> {
 public:
  // At most 256 flows at once; a flow with no traffic either way for 60 s is removed.
  static constexpr std::size_t kMaxFlows = 256;
  static constexpr auto kIdle = std::chrono::seconds(60);

  UDPForwarder(asio::any_io_executor ex, ForwarderSettings s) : ex_(ex), s_(std::move(s)) {}

  // Flows are keyed by the full address and port pair; the defaulted comparison gives the map its
  // order.
  struct Key {
    IPv4 src, dst;
    uint16_t sport, dport;
    auto operator<=>(const Key&) const = default;
  };
  struct Flow {
    explicit Flow(asio::any_io_executor ex) : sock(ex) {}
    udp::socket sock;
    // The deadline is held as steady_clock ticks in an atomic, so HandlePacket and the flow's
    // reply task update and read it without a lock.
    std::atomic<int64_t> idleUntil{0};
    void touch() {
      idleUntil = (Steady::now() + kIdle).time_since_epoch().count();
    }
  };

  // Runs on the packet session's task, on the executor.
  void HandlePacket(ByteView pkt) override {
    // Only IPv4/UDP is forwarded. Anything else is dropped, and only the first such drop is
    // logged.
    auto u = parseIPv4UDPPacket(pkt);
    if (!u) {
      std::lock_guard lk(mu_);
      if (!nonUDPDropLogged_) {
        nonUDPDropLogged_ = true;
        s_.log("[device-agent] connect-ip packet egress: dropping non-IPv4/UDP packet (only UDP is forwarded on the dev device path)");
      }
      return;
    }
    Key k{u->src, u->dst, u->srcPort, u->dstPort};
    auto f = flow(k);
    if (!f) return;
    f->touch();
    boost::system::error_code ec;
    // A would_block error keeps the flow; any other send error removes it and closes its socket.
    f->sock.send(asio::buffer(u->payload.data(), u->payload.size()), 0, ec);
    if (ec && ec != asio::error::would_block) removeFlow(k, f);
  }

  // Flows are taken under the lock and their sockets closed outside it. Each reply task's receive
  // then fails, and its removeFlow finds nothing left to erase. closed_ makes later calls return
  // at once and makes flow() refuse new flows.
  void Close() override {
    std::map<Key, std::shared_ptr<Flow>> taken;
    {
      std::lock_guard lk(mu_);
      if (closed_) return;
      closed_ = true;
      taken.swap(flows_);
    }
    for (auto& [k, f] : taken) {
      boost::system::error_code ec;
      f->sock.close(ec);
    }
  }

  std::size_t flowCount() {
    std::lock_guard lk(mu_);
    return flows_.size();
  }

 private:
  // Finds or creates the flow for k. The socket is created and connected outside the lock. The
  // second lookup returns a flow another caller inserted meanwhile, and the new one closes when
  // its last reference goes.
  std::shared_ptr<Flow> flow(const Key& k) {
    {
      std::lock_guard lk(mu_);
      if (closed_) return nullptr;
      if (auto it = flows_.find(k); it != flows_.end()) return it->second;
      if (flows_.size() >= kMaxFlows) {
        if (!flowCapLogged_) {
          flowCapLogged_ = true;
          s_.log(fmt::format("[device-agent] connect-ip packet egress: UDP flow cap reached ({}); dropping new flows", kMaxFlows));
        }
        return nullptr;
      }
    }
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return nullptr;
    auto f = std::make_shared<Flow>(ex_);
    boost::system::error_code ec;
    f->sock.assign(udp::v4(), fd, ec);
    if (ec) {
      ::close(fd);
      return nullptr;
    }
    asio::ip::address_v4 dst(asio::ip::address_v4::bytes_type{k.dst[0], k.dst[1], k.dst[2], k.dst[3]});
    f->sock.connect(udp::endpoint(dst, k.dport), ec);
    // On connect failure, f is released here and its socket closes with it.
    if (ec) return nullptr;
    {
      std::lock_guard lk(mu_);
      if (closed_) return nullptr;
      if (auto it = flows_.find(k); it != flows_.end()) return it->second;
      flows_[k] = f;
    }
    f->touch();
    // The reply task holds shared_from_this, so the forwarder stays alive while any flow task
    // runs.
    asio::co_spawn(ex_, readFlowReplies(shared_from_this(), k, f), asio::detached);
    return f;
  }

  // The map entry is erased only when it still holds this f, so a newer flow under the same key
  // survives.
  void removeFlow(const Key& k, const std::shared_ptr<Flow>& f) {
    {
      std::lock_guard lk(mu_);
      if (auto it = flows_.find(k); it != flows_.end() && it->second == f) flows_.erase(it);
    }
    boost::system::error_code ec;
    f->sock.close(ec);
  }

  // A receive races a timer set to the flow's deadline. When the timer wins, the loop re-reads the
  // deadline, which sending may have moved. Each reply is wrapped as IPv4/UDP from the target back
  // to the client. The task ends when the flow goes idle, the receive fails or a reply write
  // fails.
  static Task<void> readFlowReplies(std::shared_ptr<UDPForwarder> self, Key k, std::shared_ptr<Flow> f) {
    using namespace asio::experimental::awaitable_operators;
    std::vector<uint8_t> buf(65535);
    asio::steady_timer timer(self->ex_);
    while (true) {
      auto until = Steady::time_point(Steady::duration(f->idleUntil.load()));
      if (Steady::now() >= until) break;
      timer.expires_at(until);
      boost::system::error_code rec, tec;
      auto r = co_await (f->sock.async_receive(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, rec)) ||
                         timer.async_wait(asio::redirect_error(asio::use_awaitable, tec)));
      if (r.index() == 1) continue;  // deadline reached: re-checked against the latest activity
      if (rec) break;
      std::size_t n = std::get<0>(r);
      if (n == 0) continue;
      f->touch();
      // A reply too large for one IPv4 packet is skipped.
      auto pkt = buildIPv4UDPPacket(k.dst, k.dport, k.src, k.sport, ByteView(buf.data(), n));
      if (!pkt) continue;
      if (!self->s_.reply(*pkt)) break;
    }
    self->removeFlow(k, f);
  }

  asio::any_io_executor ex_;
  ForwarderSettings s_;
  std::mutex mu_;
  std::map<Key, std::shared_ptr<Flow>> flows_;
  bool closed_ = false;
  bool nonUDPDropLogged_ = false;
  bool flowCapLogged_ = false;
};

// Owns the shared UDP forwarder so its reply tasks can keep it alive.
class UDPForwarderHandle : public PacketForwarder {
 public:
  explicit UDPForwarderHandle(std::shared_ptr<UDPForwarder> f) : f_(std::move(f)) {}
  // Closing on destruction matters because reply tasks keep the shared forwarder, and its sockets,
  // alive otherwise.
  ~UDPForwarderHandle() override { f_->Close(); }
  void HandlePacket(ByteView pkt) override { f_->HandlePacket(pkt); }
  void Close() override { f_->Close(); }

 private:
  std::shared_ptr<UDPForwarder> f_;
};

}  // namespace

Task<Result<std::unique_ptr<PacketForwarder>>> newConnectIPPacketForwarder(Context ctx, asio::any_io_executor ex,
                                                                         ForwarderSettings s) {
  if (!s.log) s.log = [](const std::string&) {};
  // The "udp" mode needs no interface and no set-up commands; every other mode builds the TUN
  // forwarder, and only that path checks for a reply writer.
  if (s.mode == "udp") {
    s.log("[device-agent] connect-ip packet egress using UDP-only diagnostic forwarder");
    co_return std::unique_ptr<PacketForwarder>(
        std::make_unique<UDPForwarderHandle>(std::make_shared<UDPForwarder>(ex, std::move(s))));
  }
  if (!s.reply) co_return common::fail("connect-ip packet egress missing reply writer");
  co_return co_await newConnectIPTunForwarder(ctx, std::move(s));
}

}  // namespace masque
