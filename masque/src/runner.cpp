/*
 * Carries the runner's shared pieces and the pure helpers around it. AsyncMutex is a one-slot
 * channel, and ControlFrameWriter uses it so that each encoded control line is written whole. The
 * helpers turn a token response into a SessionCredential: they pick the relay origin and auth
 * header, make a fresh device session id and take the lifetime from which sessionDeadline later
 * picks a renewal time. NewRunner fills in defaults for every unset setting and builds the resolve
 * semaphore, and Status copies the guarded status into a snapshot that toJSON renders.
 */
#include "masque/runner.h"

#include <algorithm>
#include <cctype>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "common/asio.h"
#include "common/log.h"
#include "common/random.h"
#include "common/strings.h"
#include "common/timefmt.h"
#include "internal.h"

namespace masque {

namespace {

std::string trimmed(std::string_view s) { return std::string(common::trimSpace(s)); }

}  // namespace

common::Error eofError() { return common::Error("EOF", common::ErrorKind::EndOfStream); }

// Sending fills the channel's single slot, so a second locker waits until unlock empties it. The
// error goes into ec and is ignored, so a cancelled or closed channel returns as though the lock
// were held.
Task<void> AsyncMutex::lock() {
  boost::system::error_code ec;
  co_await ch_.async_send(boost::system::error_code{}, asio::redirect_error(asio::use_awaitable, ec));
}
// Receiving empties the slot and lets a waiting sender's value in; with the slot already empty
// this does nothing.
void AsyncMutex::unlock() {
  ch_.try_receive([](boost::system::error_code) {});
}

// The frame is encoded before locking, so the lock covers only the stream write and lines from
// different writers never interleave.
Task<common::Status> ControlFrameWriter::WriteFrame(Context ctx, const ControlFrame& f) {
  std::string line = encodeControlFrame(f);
  co_await mu_.lock();
  auto st = co_await stream_->write(ctx, asio::buffer(line));
  mu_.unlock();
  co_return st;
}

// Taking and at once releasing the lock waits out every writer queued ahead of this call.
Task<void> ControlFrameWriter::barrier() {
  // The lock is handed on in the order it was asked for.
  co_await mu_.lock();
  mu_.unlock();
}

// ---------------------------------------------------------------- helpers

boost::json::object toJSON(const StatusSnapshot& s) {
  // Empty strings and unset times are left out. connected, reconnect_count and the packet-session
  // object are always present.
  boost::json::object o;
  auto ts = [](const SysTime& t) { return common::formatTimestampLocal(t); };
  o["connected"] = s.connected;
  if (!s.current_session_id.empty()) o["current_session_id"] = s.current_session_id;
  if (!s.relay_url.empty()) o["relay_url"] = s.relay_url;
  if (s.connected_at) o["connected_at"] = ts(*s.connected_at);
  if (s.token_expires_at) o["token_expires_at"] = ts(*s.token_expires_at);
  if (s.refresh_deadline) o["refresh_deadline"] = ts(*s.refresh_deadline);
  if (!s.last_session_error.empty()) o["last_session_error"] = s.last_session_error;
  o["reconnect_count"] = s.reconnect_count;
  const auto& p = s.connect_ip_packet_session;
  boost::json::object po;
  po["enabled"] = p.enabled;
  po["connected"] = p.connected;
  po["state"] = p.state;
  if (p.connected_at) po["connected_at"] = ts(*p.connected_at);
  if (!p.last_error.empty()) po["last_error"] = p.last_error;
  if (p.last_error_at) po["last_error_at"] = ts(*p.last_error_at);
  po["attempt_count"] = p.attempt_count;
  o["connect_ip_packet_session"] = std::move(po);
  return o;
}

Result<std::string> relayOrigin(std::string_view raw) {
  std::string text = trimmed(raw);
  auto u = boost::urls::parse_uri_reference(text);
  if (!u) return common::fail(fmt::format("parse {}: {}", common::quote(text), u.error().message()));
  if (common::toLower(u->scheme()) != "https" || u->encoded_host().empty())
    return common::fail(fmt::format("invalid MASQUE relay URL {}", common::quote(text)));
  std::string origin = "https://";
  if (u->has_userinfo()) origin += std::string(u->encoded_userinfo()) + "@";
  origin += std::string(u->encoded_host_and_port());
  return origin;
}

// Yields "device-" plus 32 lowercase hex digits from 16 random bytes. If randomness fails, it uses
// the wall clock's nanosecond count instead.
std::string newSessionID() {
  std::array<uint8_t, 16> b{};
  if (!common::randomBytes(b)) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(SysTime::clock::now().time_since_epoch());
    return "device-" + std::to_string(ns.count());
  }
  static constexpr char d[] = "0123456789abcdef";
  std::string s = "device-";
  for (uint8_t x : b) {
    s.push_back(d[x >> 4]);
    s.push_back(d[x & 15]);
  }
  return s;
}

// The relay URL is taken from the top-level field, then from Relay, then from the first non-blank
// configured endpoint. The auth pair switches to Relay's only when the top-level name is empty and
// Relay's name is not.
Result<SessionCredential> credentialFromToken(const backend::MasqueTokenResponse& tok,
                                              const std::vector<std::string>& relayEndpoints, SysTime backendNow) {
  std::string url = trimmed(tok.HTTP2RelayURL);
  if (url.empty()) url = trimmed(tok.Relay.HTTP2RelayURL);
  if (url.empty()) {
    for (const auto& e : relayEndpoints) {
      if (!trimmed(e).empty()) {
        url = trimmed(e);
        break;
      }
    }
  }
  if (url.empty()) return common::fail("masque token response missing h2 relay URL");
  auto origin = relayOrigin(url);
  if (!origin) return std::unexpected(origin.error());
  SessionCredential c;
  c.relayOrigin = *origin;
  c.authHeaderName = trimmed(tok.AuthHeader.Name);
  c.authHeaderValue = trimmed(tok.AuthHeader.Value);
  if (c.authHeaderName.empty() && !tok.Relay.AuthHeader.Name.empty()) {
    c.authHeaderName = trimmed(tok.Relay.AuthHeader.Name);
    c.authHeaderValue = trimmed(tok.Relay.AuthHeader.Value);
  }
  // Both parts must be non-empty after trimming. A value that is only spaces counts as missing.
  if (c.authHeaderName.empty() || c.authHeaderValue.empty())
    return common::fail("masque token response missing auth header");
  // An expiry that fails to parse is left unset rather than failing the credential.
  if (auto t = backend::parseRFC3339(trimmed(tok.TokenExpiresAt))) c.tokenExpiresAt = *t;
  // An explicit lifetime in seconds wins. Otherwise the expiry is measured against the backend's
  // clock, so local clock skew does not matter. The result is negative if the token has already
  // expired.
  if (tok.TokenExpiresInSeconds > 0)
    c.tokenLifetime = std::chrono::seconds(tok.TokenExpiresInSeconds);
  else if (c.tokenExpiresAt)
    c.tokenLifetime = std::chrono::duration_cast<std::chrono::nanoseconds>(*c.tokenExpiresAt - backendNow);
  c.deviceSessionID = newSessionID();
  return c;
}

// Returns the earlier of (token lifetime minus 5 minutes) and (now plus refresh), never sooner
// than now plus minLife. For example, a lifetime of 10m with refresh 30s picks now+30s, and a
// lifetime of 4m alone gives now−1m, which is raised to now+minLife. With no lifetime and refresh
// ≤ 0, there is no deadline.
std::optional<std::chrono::steady_clock::time_point> sessionDeadline(std::optional<std::chrono::nanoseconds> tokenLifetime,
                                                                     std::chrono::nanoseconds refresh,
                                                                     std::chrono::nanoseconds minLife,
                                                                     std::chrono::steady_clock::time_point now) {
  std::optional<std::chrono::steady_clock::time_point> d;
  if (tokenLifetime) {
    auto left = *tokenLifetime - std::chrono::minutes(5);
    d = now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(left);
  }
  if (refresh > std::chrono::nanoseconds::zero()) {
    auto r = now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(refresh);
    if (!d || r < *d) d = r;
  }
  if (d) d = std::max(*d, now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(minLife));
  return d;
}

// A null error gives "". Otherwise, runs of whitespace collapse to single spaces and the result is
// cut to 512 bytes.
std::string connectIPPacketStatusError(const common::Error* err) {
  if (!err) return {};
  std::string out;
  for (const auto& w : common::fields(err->message())) {
    if (!out.empty()) out.push_back(' ');
    out += w;
  }
  if (out.size() > 512) out.resize(512);
  return out;
}

// Every byte outside letters, digits and "-._~" is percent-encoded with uppercase hex, so "a b/c"
// becomes "/device/flows/a%20b%2Fc".
std::string flowPath(std::string_view id) {
  std::string p = "/device/flows/";
  static constexpr char d[] = "0123456789ABCDEF";
  for (unsigned char c : id) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      p.push_back(static_cast<char>(c));
    } else {
      p.push_back('%');
      p.push_back(d[c >> 4]);
      p.push_back(d[c & 15]);
    }
  }
  return p;
}

// ---------------------------------------------------------------- runner

Runner::Runner(asio::any_io_executor ex, Config cfg) : cfg_(std::move(cfg)), ex_(ex), impl_(std::make_unique<Impl>()) {}
// Defined here, where Impl is complete, as the unique_ptr's deleter requires.
Runner::~Runner() = default;

// Zero or negative settings take the defaults below. Any protocol other than "h3" becomes "h2",
// and the control HTTP/2 pool is held to one connection.
Result<std::shared_ptr<Runner>> NewRunner(asio::any_io_executor ex, Config cfg) {
  if (common::trimSpace(cfg.DeviceID).empty()) return common::fail("device id is required");
  if (!cfg.tokenProvider) return common::fail("token provider is required");
  cfg.PreferredProtocol = trimmed(cfg.PreferredProtocol) == "h3" ? "h3" : "h2";
  using namespace std::chrono_literals;
  auto dflt = [](std::chrono::nanoseconds& v, std::chrono::nanoseconds d) {
    if (v <= std::chrono::nanoseconds::zero()) v = d;
  };
  dflt(cfg.SessionRefreshInterval, 30s);
  dflt(cfg.DialTimeout, 10s);
  dflt(cfg.DialKeepAlive, 30s);
  dflt(cfg.ResolveCacheTTL, 60s);
  dflt(cfg.ResolveNegativeTTL, 5s);
  dflt(cfg.ReconnectInitialDelay, 1s);
  dflt(cfg.ReconnectMaxDelay, 30s);
  dflt(cfg.MinSessionLife, 30s);
  dflt(cfg.RenewalOpenGrace, 5s);
  if (cfg.ResolveConcurrency <= 0) cfg.ResolveConcurrency = 8;
  cfg.ResolveNetwork = normalizeResolveNetwork(cfg.ResolveNetwork);
  if (cfg.FlowCopyBufferBytes <= 0) cfg.FlowCopyBufferBytes = 262144;
  if (cfg.FlowHTTPConnections <= 0) cfg.FlowHTTPConnections = 4;
  if (cfg.MaxSessionFlows <= 0) cfg.MaxSessionFlows = 1024;
  cfg.HTTP2.connections = 1;
  auto r = std::shared_ptr<Runner>(new Runner(ex, std::move(cfg)));
  // The channel's capacity is the concurrency limit, 8 by default; each lookup holds one slot
  // while it runs.
  r->impl_->resolveSem = std::make_unique<asio::experimental::channel<void(boost::system::error_code)>>(
      ex, static_cast<std::size_t>(r->cfg_.ResolveConcurrency));
  r->status_.packetState = r->cfg_.ConnectIPPacketEgressEnabled ? "waiting_control_session" : "disabled";
  return r;
}

// All fields are copied under statusMu_ so the snapshot is consistent. connected is derived from a
// non-empty session id, and the packet session counts as connected only in state "active".
StatusSnapshot Runner::Status() const {
  std::lock_guard lk(statusMu_);
  StatusSnapshot s;
  s.connected = !status_.currentSessionID.empty();
  s.current_session_id = status_.currentSessionID;
  s.relay_url = status_.relayURL;
  s.connected_at = status_.connectedAt;
  s.token_expires_at = status_.tokenExpiresAt;
  s.refresh_deadline = status_.refreshDeadline;
  s.last_session_error = status_.lastSessionError;
  s.reconnect_count = status_.reconnectCount;
  auto& p = s.connect_ip_packet_session;
  p.enabled = cfg_.ConnectIPPacketEgressEnabled;
  p.state = status_.packetState;
  p.connected = p.state == "active";
  p.connected_at = status_.packetConnectedAt;
  p.last_error = status_.packetLastError;
  p.last_error_at = status_.packetLastErrorAt;
  p.attempt_count = status_.packetAttempts;
  return s;
}

}  // namespace masque
