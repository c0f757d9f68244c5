/*
 * Builds STUN Binding requests and parses Binding success responses for an IPv4 mapped address,
 * then uses both in BindingRequest to ask a server what address the caller's UDP socket is seen
 * from. BindingRequest checks and resolves the server text, sends one 20-byte request, and reads
 * one datagram. The wait ends at the earlier of the context's deadline and two seconds. A shared
 * Stopper ties the context callback and the timer to the socket operations: either one emits a
 * cancellation signal that ends the pending send or receive. The Stopper is only touched on the
 * socket's executor.
 */
#include "stun/stun.h"

#include <arpa/inet.h>

#include <algorithm>
#include <memory>
#include <optional>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/netaddr.h"
#include "common/random.h"
#include "common/strings.h"

namespace stun {

namespace asio = boost::asio;
using asio::ip::udp;
using common::Error;
using common::fail;
using common::Result;

namespace {

constexpr uint16_t kBindingRequest = 0x0001;
constexpr uint16_t kBindingSuccess = 0x0101;
constexpr uint16_t kAttrMappedAddress = 0x0001;
constexpr uint16_t kAttrXorMappedAddress = 0x0020;
constexpr uint8_t kFamilyIPv4 = 0x01;
// Upper bound on one request when the context has no earlier deadline.
constexpr auto kReadTimeout = std::chrono::seconds(2);
constexpr size_t kMaxDatagram = 1500;

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

std::string ipv4Text(uint32_t addr) {
  return fmt::format("{}.{}.{}.{}", addr >> 24, (addr >> 16) & 0xff, (addr >> 8) & 0xff, addr & 0xff);
}

// Value of MAPPED-ADDRESS: reserved, family, port, address.
std::optional<MappedAddress> parseMappedAddressValue(std::span<const uint8_t> v) {
  // Needs at least 8 bytes and the IPv4 family. Extra bytes after the address are ignored.
  if (v.size() < 8 || v[1] != kFamilyIPv4) return std::nullopt;
  return MappedAddress{ipv4Text(be32(&v[4])), be16(&v[2])};
}

std::optional<MappedAddress> parseXorMappedAddress(std::span<const uint8_t> v) {
  if (v.size() < 8 || v[1] != kFamilyIPv4) return std::nullopt;
  // The port is XORed with the cookie's top 16 bits and the address with the whole cookie. For the
  // value a1 47 e1 12 a6 43: 0xa147 ^ 0x2112 = 0x8055 = 32853, and 0xe112a643 ^ 0x2112a442 =
  // 0xc0000201, giving 192.0.2.1.
  auto port = static_cast<uint16_t>(be16(&v[2]) ^ (kMagicCookie >> 16));
  return MappedAddress{ipv4Text(be32(&v[4]) ^ kMagicCookie), port};
}

// Walks the attributes; the first of either kind that decodes wins.
std::optional<MappedAddress> parseMappedAddress(std::span<const uint8_t> attrs) {
  size_t off = 0;
  while (attrs.size() - off >= 4) {
    uint16_t type = be16(&attrs[off]);
    size_t len = be16(&attrs[off + 2]);
    size_t start = off + 4;
    // An attribute whose value runs past the attributes ends the walk.
    if (len > attrs.size() - start) break;
    auto value = attrs.subspan(start, len);
    std::optional<MappedAddress> got;
    if (type == kAttrMappedAddress) got = parseMappedAddressValue(value);
    if (type == kAttrXorMappedAddress) got = parseXorMappedAddress(value);
    // A value that fails to decode (short, IPv6 or another family) does not stop the walk; the
    // next attribute is tried.
    if (got) return got;
    // Values are padded to 4 bytes: len 5 rounds to 8, so the next attribute starts 12 bytes after
    // this one.
    off = start + ((len + 3) & ~size_t{3});
    if (off > attrs.size()) break;
  }
  return std::nullopt;
}

// Lowercases only an ASCII capital at the start.
Error lowerFirst(std::string text, int sysErrno = 0, common::ErrorKind kind = common::ErrorKind::Other) {
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return Error(std::move(text), kind, sysErrno);
}

Error socketError(std::string_view op, const boost::system::error_code& ec) {
  // The errno is kept only for system-category codes; any other code gives 0.
  int err = ec.category() == boost::system::system_category() ? ec.value() : 0;
  return Error::wrap(op, lowerFirst(ec.message(), err));
}

std::string endpointText(const udp::endpoint& ep) {
  return common::joinHostPort(ep.address().to_string(), ep.port());
}

// Stops the pending operation when the context ends or the deadline passes.
// Everything in it is touched only on the socket's executor.
struct Stopper {
  // stopped means a stop ran, timedOut means the timer caused it, and active is cleared when
  // BindingRequest finishes.
  asio::cancellation_signal signal;
  bool stopped = false;
  bool timedOut = false;
  bool active = true;
  // Once active is false this does nothing, so a stop posted late or a timer firing late cannot
  // cancel later work bound to the signal.
  void stop() {
    if (!active) return;
    stopped = true;
    signal.emit(asio::cancellation_type::terminal);
  }
};

}  // namespace

std::vector<std::string> ParseServerList(std::string_view text) { return common::splitCommaList(text); }

Result<BindingRequestMessage> BuildBindingRequest() {
  BindingRequestMessage m{};
  // Fails if random bytes cannot be drawn. m{} zero-fills bytes 2-3, the length field.
  if (auto st = common::randomBytes(m.txid); !st) return fail(st.error());
  m.bytes[0] = kBindingRequest >> 8;
  m.bytes[1] = kBindingRequest & 0xff;
  // Bytes 2-3: message length 0 (no attributes).
  m.bytes[4] = kMagicCookie >> 24;
  m.bytes[5] = (kMagicCookie >> 16) & 0xff;
  m.bytes[6] = (kMagicCookie >> 8) & 0xff;
  m.bytes[7] = kMagicCookie & 0xff;
  std::copy(m.txid.begin(), m.txid.end(), m.bytes.begin() + 8);
  return m;
}

Result<MappedAddress> ParseBindingSuccess(std::span<const uint8_t> r, const TxID& txid) {
  // Checks run in a fixed order: size, then type and cookie, then transaction id, then length,
  // then attributes. Each case reports the first check that fails.
  if (r.size() < kHeaderSize) return fail("STUN response too short");
  if (be16(&r[0]) != kBindingSuccess || be32(&r[4]) != kMagicCookie) return fail("unexpected STUN response");
  if (!std::equal(txid.begin(), txid.end(), r.begin() + 8)) return fail("STUN transaction ID mismatch");
  size_t len = be16(&r[2]);
  // Bytes past the header plus len are ignored.
  if (r.size() < kHeaderSize + len) return fail("invalid STUN message length");
  auto mapped = parseMappedAddress(r.subspan(kHeaderSize, len));
  // This text is used when no IPv4 address was found in either plain or XOR form.
  if (!mapped) return fail("missing XOR-MAPPED-ADDRESS");
  return *mapped;
}

namespace {

// splitHostPort accepts an empty host or port, so both are checked here to give STUN-specific
// messages before any traffic. ResolveUDP then splits the text again.
asio::awaitable<Result<udp::endpoint>> resolveUDPAddr(const common::Context& ctx, const std::string& server) {
  auto hp = common::splitHostPort(server);
  if (!hp) co_return fail(Error::wrap(fmt::format("invalid STUN server {}", common::quote(server)), hp.error()));
  if (hp->host.empty()) co_return fail(fmt::format("invalid STUN server {}: missing host", common::quote(server)));
  if (hp->port.empty()) co_return fail(fmt::format("invalid STUN server {}: missing port", common::quote(server)));
  co_return co_await ResolveUDP(ctx, server);
}

}  // namespace

asio::awaitable<Result<BindingResult>> BindingRequest(common::Context ctx, udp::socket& socket, std::string server) {
  auto remote = co_await resolveUDPAddr(ctx, server);
  if (!remote) co_return fail(remote.error());
  auto req = BuildBindingRequest();
  if (!req) co_return fail(req.error());

  auto deadline = common::Context::Clock::now() + kReadTimeout;
  // Uses the earlier of the context deadline and now plus two seconds.
  if (auto d = ctx.deadline(); d && *d < deadline) deadline = *d;

  auto ex = socket.get_executor();
  auto stopper = std::make_shared<Stopper>();
  // The stop is posted so the Stopper is only touched on the socket's executor.
  common::Registration reg = ctx.onDone([stopper, ex] { asio::post(ex, [stopper] { stopper->stop(); }); });
  asio::steady_timer timer(ex, deadline);
  timer.async_wait([stopper](boost::system::error_code ec) {
    if (ec || !stopper->active) return;
    stopper->timedOut = true;
    stopper->stop();
  });
  // Declared after the timer, so it is destroyed first on every exit. That clears active before
  // the timer's destruction aborts its wait.
  struct Finish {
    std::shared_ptr<Stopper> s;
    ~Finish() { s->active = false; }
  } finish{stopper};

  boost::system::error_code lec;
  auto local = socket.local_endpoint(lec);
  // "?" stands in the messages when the local endpoint cannot be read.
  std::string localText = lec ? std::string("?") : endpointText(local);

  // Maps a failed or stopped operation to the error the caller sees.
  auto opError = [&](std::string op, const boost::system::error_code& ec) -> Error {
    if (auto e = ctx.err()) return *e;
    if (stopper->timedOut) return Error::wrap(op, Error("i/o timeout", common::ErrorKind::DeadlineExceeded));
    return socketError(op, ec);
  };

  boost::system::error_code ec;
  auto start = std::chrono::steady_clock::now();
  // Skips the send if a stop has already run.
  if (!stopper->stopped) {
    co_await socket.async_send_to(asio::buffer(req->bytes), *remote,
                                  asio::bind_cancellation_slot(stopper->signal.slot(),
                                                               asio::redirect_error(asio::use_awaitable, ec)));
  }
  if (ec || stopper->stopped) {
    co_return fail(opError(fmt::format("write udp {}->{}", localText, endpointText(*remote)), ec));
  }

  std::array<uint8_t, kMaxDatagram> buf;
  udp::endpoint from;
  // Bound to the same signal as the send, so a stop ends whichever operation is pending.
  size_t n = co_await socket.async_receive_from(
      asio::buffer(buf), from,
      asio::bind_cancellation_slot(stopper->signal.slot(), asio::redirect_error(asio::use_awaitable, ec)));
  // rtt covers both the send and the wait for the reply.
  auto rtt = std::chrono::steady_clock::now() - start;
  // A datagram that arrived is used even when the stop came just after it.
  if (ec) co_return fail(opError(fmt::format("read udp {}", localText), ec));
  // Once a datagram has arrived, the timer is cancelled so its handler returns without stopping.
  timer.cancel();

  // Only this first datagram is parsed; any reply that is not the expected one fails the call.
  auto mapped = ParseBindingSuccess(std::span<const uint8_t>(buf.data(), n), req->txid);
  if (!mapped) co_return fail(mapped.error());
  co_return BindingResult{mapped->ip, mapped->port, std::move(server),
                          std::chrono::duration_cast<std::chrono::nanoseconds>(rtt)};
}

}  // namespace stun
