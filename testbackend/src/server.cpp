/*
 * Runs an HTTPS backend on its own io_context thread, which tests drive both over HTTP and through
 * Server's methods. Each request goes from handle to route. route records the request, sends
 * /admin/ paths to admin, and applies the first queued fault whose prefix matches. It then checks
 * the signing headers and, for paths other than auth, a bearer access token, before deviceOp
 * answers. All changing state lives in Impl behind the single mutex mu. Long polls park timers in
 * waiters, and setDesiredPeers, addPunchOffer and stop cancel those timers so the polls re-check.
 * start must succeed before the other calls; stop, which the destructor also runs, ends polls
 * early and joins the thread.
 */
#include <openssl/crypto.h>
#include <openssl/hmac.h>

#include <charconv>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "common/timefmt.h"
#include "common/json.h"
#include "common/random.h"
#include "common/strings.h"
#include "net/server.h"
#include "pop/pop.h"
#include "testbackend/testbackend.h"
#include "testbackend/relaytoken.h"

namespace testbackend {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace json = boost::json;
using common::Error;
using common::fail;

// Decodes base64url text and requires exactly 32 bytes. A decoding error is passed through
// unchanged, and any other length is refused.
Result<std::array<uint8_t, 32>> parsePublicKey(const std::string& text) {
  auto raw = pop::base64urlDecode(text);
  if (!raw) return fail(raw.error());
  if (raw->size() != 32) return fail("public key must be 32 bytes");
  std::array<uint8_t, 32> out{};
  std::copy(raw->begin(), raw->end(), out.begin());
  return out;
}

namespace {

// Returns n random bytes as base64url text. It is used for refresh tokens, the access-token key
// and jti, and the relay and egress placeholder tokens.
std::string randomToken(size_t n) {
  std::vector<uint8_t> b(n);
  (void)common::randomBytes(b);
  return pop::Base64urlEncode(b);
}

// Reinterprets the string's characters as bytes, so the JWT header and payload segments are
// encoded as written.
std::string b64url(std::string_view s) {
  return pop::Base64urlEncode(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

// Any unparsable body becomes JSON null, which is why every reader tests is_object before looking
// up fields.
json::value parseOrNull(std::string_view s) {
  auto v = common::parseJSON(s);
  return v ? *v : json::value();
}

using Reply = net::ServerResponse;

Reply jsonReply(int status, const json::value& v) {
  return Reply{.status = status, .contentType = "application/json", .body = common::toJSON(v)};
}
// Error bodies are always the object {"error": msg}.
Reply errorReply(int status, std::string_view msg) { return jsonReply(status, json::object{{"error", msg}}); }

// State for each device, keyed by device id in Impl::devices. Entries are created by operator[]
// from registerDevice, setDesiredPeers and addPunchOffer, so peers or offers can be set before a
// device registers.
struct Device {
  std::array<uint8_t, 32> publicKey{};
  std::string refreshToken;
  json::array peers;
  std::string peersHash;
  // Cursors are appended in rising order because nextCursor only grows. Offers are never removed;
  // readers filter them by cursor.
  std::vector<std::pair<int64_t, json::object>> offers;  // cursor, offer
};

// The timer is shared so that the copy posted by wakeLocked and the waiting coroutine both keep it
// alive until the cancel has run.
struct Waiter {
  std::shared_ptr<asio::steady_timer> timer;
};

// How long a stalling fault holds its connection: the fault's delay when set,
// else until the server stops.
std::chrono::nanoseconds stallTime(const Fault& f) {
  return f.delay.count() > 0 ? std::chrono::nanoseconds(f.delay) : std::chrono::nanoseconds(std::chrono::hours(24));
}

}  // namespace

// Owns the whole server. Fields above mu are filled in by start and then only read; stopped is the
// exception and is read and written under mu.
struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  ServerOptions opts;
  Certs certs;
  // The concurrency hint 1 matches the single thread started in start, which is the only thread
  // that runs this context.
  asio::io_context ioc{1};
  std::shared_ptr<ssl::context> sslCtx = std::make_shared<ssl::context>(ssl::context::tls_server);
  // Declared after ioc: closed before the executor it runs on goes away.
  std::optional<net::Server> http;
  std::thread thread;
  uint16_t boundPort = 0;
  // Signs access tokens, but bearerOK accepts a token by looking it up in accessTokens, never by
  // checking this signature.
  std::string jwtKey = randomToken(32);
  bool stopped = false;

  mutable std::mutex mu;  // guards everything below
  std::map<std::string, Device> devices;
  std::map<std::string, std::pair<std::string, int64_t>> accessTokens;  // token -> device, exp
  // The stored timestamp is the request's own X-TOVEK-Timestamp value, not the time it arrived.
  std::map<std::string, int64_t> nonces;                                // nonce -> timestamp
  std::deque<Fault> faults;
  std::map<std::string, json::value> records;
  std::string masqueRelayURL;                // named in issued egress tokens
  std::map<std::string, int64_t> masqueTokens;  // egress token -> unix expiry
  std::map<std::string, Server::RelayIssuer> relayIssuers;  // device -> minted relay credentials
  std::vector<std::string> stunServers{"stun.l.google.com:19302"};
  std::map<std::string, std::vector<json::value>> postedBodies;
  std::vector<RecordedRequest> recorded;
  Stats st;
  // Counts authEndpoint calls that are inside their authDelay; it feeds st.maxConcurrentAuth.
  uint64_t inAuth = 0;
  bool renewAllowed = true;
  // Added to the system clock by nowUnix, so it shifts token expiry, the skew check, masque expiry
  // and the Date header together. For example, -120s puts the server two minutes behind.
  std::chrono::seconds clockOffset{0};
  // Pre-incremented in addPunchOffer, so the first offer gets cursor 1001.
  int64_t nextCursor = 1000;
  std::vector<Waiter> waiters;

  // Reads clockOffset, which is guarded by mu, so callers hold the lock.
  int64_t nowUnix() const {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch() +
                                                            clockOffset)
        .count();
  }

  // Wakes every waiting long poll; they re-check their condition. Caller holds mu.
  void wakeLocked() {
    // Moving the vector out means waiters that register after this wake go into a fresh list. The
    // moved-from vector is cleared because its state is unspecified. Cancels are posted to ioc so
    // each timer is touched only on the io_context thread. A cancelled async_wait completes, and
    // waitFor loops to re-check its condition.
    auto ws = std::move(waiters);
    waiters.clear();
    asio::post(ioc, [ws] {
      for (auto& w : ws) w.timer->cancel();
    });
  }

  std::string issueAccessToken(const std::string& deviceID) {
    // Callers hold mu. Builds an HS256-style JWT: the base64url header and payload joined by a
    // dot, then an HMAC-SHA256 under jwtKey. With now 1000 and a TTL of 900, exp is 1900. The
    // random jti keeps two tokens issued in the same second for the same device distinct.
    int64_t exp = nowUnix() + opts.accessTokenTTL.count();
    std::string header = b64url(R"({"alg":"HS256","typ":"JWT"})");
    std::string payload = b64url(common::toJSON(json::object{{"sub", deviceID}, {"exp", exp}, {"jti", randomToken(9)}}));
    std::string signingInput = header + "." + payload;
    unsigned char mac[32];
    unsigned int macLen = 0;
    HMAC(EVP_sha256(), jwtKey.data(), static_cast<int>(jwtKey.size()),
         reinterpret_cast<const unsigned char*>(signingInput.data()), signingInput.size(), mac, &macLen);
    std::string token = signingInput + "." + pop::Base64urlEncode(std::span<const uint8_t>(mac, macLen));
    // Forget expired tokens so a long-running server stays small.
    for (auto it = accessTokens.begin(); it != accessTokens.end();)
      it = it->second.second < nowUnix() ? accessTokens.erase(it) : std::next(it);
    // Earlier tokens of the same device stay valid until they expire or revokeAccessTokens runs.
    accessTokens[token] = {deviceID, exp};
    return token;
  }

  // The first 16 hex characters of SHA-256 over the serialized array. An empty array still hashes,
  // so every registered device has a non-empty hash for long polls to compare against.
  static std::string peersHashOf(const json::array& peers) {
    return pop::sha256Hex(common::toJSON(peers)).substr(0, 16);
  }

  // Checks the five signing headers; returns the device id or a refusal.
  std::variant<std::string, Reply> verify(const net::ServerRequest& req) {
    std::string id = req.header("X-TOVEK-Device-Id");
    std::string ts = req.header("X-TOVEK-Timestamp");
    std::string nonce = req.header("X-TOVEK-Nonce");
    std::string bodyHash = req.header("X-TOVEK-Body-Sha256");
    std::string sig = req.header("X-TOVEK-Signature");
    std::lock_guard lk(mu);
    auto refuse = [&](std::string_view why) {
      st.signatureRejected++;
      return Reply(errorReply(401, why));
    };
    // Every refusal goes through refuse, so each one increments signatureRejected under mu.
    if (id.empty() || ts.empty() || nonce.empty() || bodyHash.empty() || sig.empty())
      return refuse("missing signature headers");
    auto dev = devices.find(id);
    if (dev == devices.end()) return refuse("unknown device");
    int64_t t = 0;
    auto [p, ec] = std::from_chars(ts.data(), ts.data() + ts.size(), t);
    // The whole header must be a decimal integer; "12a" or a sign-only value is refused.
    if (ec != std::errc() || p != ts.data() + ts.size()) return refuse("Invalid timestamp");
    // With maxSkew 300 and now 1000, timestamps from 700 through 1300 pass.
    if (std::llabs(nowUnix() - t) > opts.maxSkew.count()) return refuse("Timestamp skew too large");
    // This is an exact string comparison with pop::sha256Hex's output, so the header must match
    // its format.
    if (pop::sha256Hex(req.body) != bodyHash) return refuse("body hash mismatch");
    // The signed message uses the uppercased method and the raw target, including any query
    // string, so query parameters are covered by the signature.
    std::string msg = pop::CanonicalMessage(common::toUpper(req.method),
                                            req.target, ts, nonce, bodyHash);
    // The signature is checked before the nonce is stored, so refused requests never use up a
    // nonce.
    if (!pop::Verify(dev->second.publicKey, msg, sig)) return refuse("invalid signature");
    // Each nonce is kept for twice the skew window, longer than its timestamp can pass the skew
    // check at the same clock.
    for (auto it = nonces.begin(); it != nonces.end();)
      it = std::llabs(nowUnix() - it->second) > 2 * opts.maxSkew.count() ? nonces.erase(it) : std::next(it);
    // emplace fails on a nonce already present, which is what refuses a replay.
    if (!nonces.emplace(nonce, t).second) return refuse("nonce reused");
    return id;
  }

  // Picks the first fault, in push order, whose pathPrefix begins the path, and returns a copy
  // taken before its count is decremented. The fault is removed once its count reaches zero, so a
  // fault pushed with a count of 0 or less fires once.
  std::optional<Fault> takeFault(std::string_view path) {
    std::lock_guard lk(mu);
    for (auto it = faults.begin(); it != faults.end(); ++it) {
      if (!common::hasPrefix(path, it->pathPrefix)) continue;
      Fault f = *it;
      if (--it->count <= 0) faults.erase(it);
      return f;
    }
    return std::nullopt;
  }

  // Ends early when the server stops, so stopping never waits out a delay.
  asio::awaitable<void> sleep(std::chrono::milliseconds d) {
    // ready is always false, so only the deadline or stop ends the wait. A wake from wakeLocked
    // only re-arms the timer for the same deadline.
    co_await waitFor(std::chrono::steady_clock::now() + d, [] { return false; });
  }

  // Waits until ready() holds (checked under mu) or the deadline passes.
  template <class Ready>
  asio::awaitable<void> waitFor(std::chrono::steady_clock::time_point deadline, Ready ready) {
    // ready() runs under mu, so conditions may read devices directly.
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
      // A fresh timer is used each round because the previous one was handed to wakeLocked and may
      // already be cancelled.
      auto timer = std::make_shared<asio::steady_timer>(ex);
      {
        std::lock_guard lk(mu);
        // The check and the waiter registration share one lock. wakeLocked therefore runs either
        // before the check, which then sees the new state, or after the push, and then cancels
        // this timer. Its posted cancel can only run once this coroutine, on the same
        // single-threaded io_context, has suspended in async_wait.
        if (stopped || ready() || std::chrono::steady_clock::now() >= deadline) co_return;
        timer->expires_at(deadline);
        waiters.push_back({timer});
      }
      boost::system::error_code ec;
      // The error is ignored: an aborted wait is a wake, and a timeout is caught by the deadline
      // test on the next round.
      co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }

  // inAuth is raised under the lock and the delay is slept without it, so concurrent calls
  // overlap. Three refreshes arriving during a 200 ms authDelay make maxConcurrentAuth 3. inAuth
  // is lowered before any reply, including refusals.
  asio::awaitable<Reply> authEndpoint(const std::string& id, bool refresh, const std::string& body) {
    {
      std::lock_guard lk(mu);
      inAuth++;
      st.maxConcurrentAuth = std::max(st.maxConcurrentAuth, inAuth);
    }
    if (opts.authDelay.count() > 0) co_await sleep(opts.authDelay);
    std::lock_guard lk(mu);
    inAuth--;
    // id comes from verify, which has already found this device, so operator[] does not create one
    // here.
    auto& dev = devices[id];
    if (refresh) {
      auto v = parseOrNull(body);
      std::string given;
      if (auto* m = v.is_object() ? v.as_object().if_contains("refresh_token") : nullptr; m && m->is_string())
        given = std::string(m->as_string());
      // An empty refresh token on either side is refused, so a device registered without one
      // cannot refresh until a renew issues one.
      if (given.empty() || dev.refreshToken.empty() || given != dev.refreshToken) {
        st.refreshRejected++;
        co_return errorReply(401, "invalid refresh token");
      }
      st.refreshes++;
    } else {
      // Renew needs only the request signature, not a refresh token, and setRenewAllowed can
      // switch it off.
      if (!renewAllowed) co_return errorReply(403, "renew not allowed");
      st.renews++;
    }
    // Each success rotates the refresh token, so a reused old token is rejected with 401.
    dev.refreshToken = randomToken(32);
    co_return jsonReply(200, json::object{{"access_token", issueAccessToken(id)},
                                          {"refresh_token", dev.refreshToken},
                                          {"token_type", "Bearer"},
                                          {"expires_in", opts.accessTokenTTL.count()}});
  }

  // "Bearer " is 7 characters, so substr(7) is the token. It must have been issued to the same
  // device that signed the request and must not have expired.
  bool bearerOK(const net::ServerRequest& req, const std::string& id) {
    std::string auth = req.header("Authorization");
    if (!common::hasPrefix(auth, "Bearer ")) return false;
    std::lock_guard lk(mu);
    auto it = accessTokens.find(auth.substr(7));
    return it != accessTokens.end() && it->second.first == id && it->second.second > nowUnix();
  }

  // A relay token minted for the device's node key, when an issuer is set.
  std::optional<json::value> issueRelayToken(const std::string& id) {
    std::lock_guard lk(mu);
    auto it = relayIssuers.find(id);
    if (it == relayIssuers.end()) return std::nullopt;
    const auto& iss = it->second;
    json::array fallbacks;
    // The first ws endpoint is the primary and the rest are fallbacks. An empty list gives an
    // empty primary string and no fallbacks; quic endpoints are handled the same way.
    for (size_t i = 1; i < iss.wsEndpoints.size(); ++i) fallbacks.emplace_back(iss.wsEndpoints[i]);
    return json::value(json::object{
        {"ok", true},
        {"device_id", id},
        {"node_public_key", iss.nodePublicKey},
        {"relay_id", 0},
        {"ws_endpoint", iss.wsEndpoints.empty() ? std::string() : iss.wsEndpoints[0]},
        {"fallback_ws_endpoints", fallbacks},
        {"quic_endpoint", iss.quicEndpoints.empty() ? std::string() : iss.quicEndpoints[0]},
        {"fallback_quic_endpoints",
         iss.quicEndpoints.size() > 1 ? json::array(iss.quicEndpoints.begin() + 1, iss.quicEndpoints.end())
                                      : json::array{}},
        {"token", mintRelayToken(iss.secret, iss.nodePublicKey, nowUnix() + iss.ttl.count())},
        {"expires_in_seconds", iss.ttl.count()}});
  }

  // A record set under name replaces the whole default reply, not single fields.
  json::value record(const std::string& name, json::object fallback) {
    std::lock_guard lk(mu);
    auto it = records.find(name);
    return it != records.end() ? it->second : json::value(std::move(fallback));
  }

  asio::awaitable<Reply> deviceOp(const net::ServerRequest& req, const std::string& id,
                                  const std::string& path, const boost::urls::url_view& url) {
    const bool get = req.method == "GET";
    const bool post = req.method == "POST";
    // Stores the parsed body under op, as JSON null when it is not JSON, for Server::posted and
    // /admin/state, then answers ok.
    auto posted = [&](const std::string& op) {
      std::lock_guard lk(mu);
      postedBodies[op].push_back(parseOrNull(req.body));
      return jsonReply(200, json::object{{"ok", true}});
    };
    auto param = [&](std::string_view key) -> std::optional<std::string> {
      auto ps = url.params();
      auto it = ps.find(key);
      if (it == ps.end()) return std::nullopt;
      return std::string((*it).value);
    };
    // wait_ms is read with atoll, so text that is not a number gives 0. The value is clamped to 0
    // through maxLongPollWait's count and then taken as milliseconds. A negative value therefore
    // answers at once.
    auto waitParam = [&]() {
      int64_t ms = 0;
      if (auto w = param("wait_ms")) ms = std::atoll(w->c_str());
      ms = std::clamp<int64_t>(ms, 0, opts.maxLongPollWait.count());
      return std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    };

    // Config and heartbeat are matched before the per-device prefix, so their paths carry no
    // device id. A "config" record replaces the whole reply.
    if (path == "/devices/config" && get) {
      std::lock_guard lk(mu);
      json::array stun;
      for (auto& s : stunServers) stun.emplace_back(s);
      auto it = records.find("config");
      if (it != records.end()) co_return jsonReply(200, it->second);
      co_return jsonReply(200, json::object{{"ok", true}, {"device_id", id}, {"stun_servers", stun}});
    }
    if (path == "/heartbeat" && post) {
      posted("heartbeat");
      co_return jsonReply(200, record("heartbeat", json::object{{"ok", true},
                                                                {"nextHeartbeatSeconds", 30},
                                                                {"updateDeviceAgent", false}}));
    }
    const std::string prefix = "/devices/" + id + "/";
    // A path under /devices/ for another id gets 403; anything else unmatched gets 404.
    if (!common::hasPrefix(path, "/devices/")) co_return errorReply(404, "not found");
    if (!common::hasPrefix(path, prefix)) co_return errorReply(403, "device mismatch");
    const std::string op = path.substr(prefix.size());

    // Without a hash parameter this answers at once. If the given hash equals the current one, the
    // request waits until setDesiredPeers changes it or the deadline passes. When the hash is
    // still equal at the deadline the reply is 304.
    if (op == "peers/desired" && get) {
      auto given = param("hash");
      co_await waitFor(waitParam(), [&] { return !given || devices[id].peersHash != *given; });
      std::lock_guard lk(mu);
      auto& d = devices[id];
      if (given && d.peersHash == *given) co_return Reply{.status = 304};
      co_return jsonReply(200, json::object{{"ok", true}, {"hash", d.peersHash}, {"peers", d.peers}});
    }
    // Returns offers whose cursor is above since, with cursor_ms set to the highest one. For
    // offers at 1001 and 1002 and since=1001, it returns one offer with cursor 1002. The reply is
    // 204 when none arrive before the deadline.
    if (op == "punch/offer" && get) {
      int64_t since = 0;
      if (auto s = param("since")) since = std::atoll(s->c_str());
      auto fresh = [&] {
        for (auto& [c, o] : devices[id].offers)
          if (c > since) return true;
        return false;
      };
      co_await waitFor(waitParam(), fresh);
      std::lock_guard lk(mu);
      json::array list;
      int64_t cursor = 0;
      for (auto& [c, o] : devices[id].offers) {
        if (c <= since) continue;
        list.push_back(o);
        cursor = std::max(cursor, c);
      }
      if (list.empty()) co_return Reply{.status = 204};
      co_return jsonReply(200, json::object{{"ok", true}, {"cursor_ms", cursor}, {"offers", list}});
    }
    if (op == "info" && get)
      co_return jsonReply(200, record("info", json::object{{"ok", true},
                                                           {"device_id", id},
                                                           {"endpoint_is_fresh", false},
                                                           {"endpoint_stale_after_ms", 600000},
                                                           {"upnp_endpoint", nullptr},
                                                           {"public_ip", nullptr},
                                                           {"public_port", nullptr},
                                                           {"nat_type", nullptr},
                                                           {"endpoint_updated_at", nullptr}}));
    if (op == "derp/token" && post) {
      posted("derp_token");
      // An issuer set for the device takes precedence. The "derp_token" record and the random
      // placeholder apply only when there is none.
      if (auto issued = issueRelayToken(id)) co_return jsonReply(200, *issued);
      co_return jsonReply(200, record("derp_token", json::object{{"ok", true},
                                                                 {"device_id", id},
                                                                 {"token", randomToken(16)},
                                                                 {"expires_in_seconds", 300}}));
    }
    // The token is stored as issued, expiring in 300 seconds, even when a "masque_token" record
    // replaces the reply body.
    if (op == "masque/token" && post) {
      posted("masque_token");
      std::string token = randomToken(16);
      json::object fresh{{"ok", true}, {"device_id", id}, {"token", token}, {"token_expires_in_seconds", 300}};
      {
        std::lock_guard lk(mu);
        int64_t exp = nowUnix() + 300;
        masqueTokens[token] = exp;
        fresh["token_expires_at"] = common::formatTimestamp(std::chrono::system_clock::time_point(std::chrono::seconds(exp)));
        fresh["auth_header"] = json::object{{"name", "X-Tovek-Egress-Token"}, {"value", token}};
        if (!masqueRelayURL.empty()) fresh["http2_relay_url"] = masqueRelayURL;
      }
      co_return jsonReply(200, record("masque_token", std::move(fresh)));
    }
    // Maps each op path to the key its bodies are stored under. These ops answer only POST; other
    // methods fall through to 404.
    static const std::map<std::string, std::string> posts = {
        {"peers/handshakes", "handshakes"},
        {"endpoint", "endpoint"},
        {"device-agent/update-started", "update_started"},
        {"device-agent/update-completed", "update_completed"},
        {"punch/answer", "punch_answer"},
        {"punch/telemetry", "punch_telemetry"},
        {"relay/active", "relay_active"}};
    if (auto it = posts.find(op); it != posts.end() && post) co_return posted(it->second);
    co_return errorReply(404, "not found");
  }

  // Admin requests: registered devices, desired peers and punch offers.
  Reply admin(const net::ServerRequest& req, const std::string& path) {
    std::string auth = req.header("Authorization");
    std::string want = "Bearer " + opts.adminToken;
    // An empty adminToken turns admin off entirely. The whole header is compared in constant time
    // once the lengths match.
    if (opts.adminToken.empty() || auth.size() != want.size() ||
        CRYPTO_memcmp(auth.data(), want.data(), want.size()) != 0)
      return errorReply(401, "admin token required");
    auto body = parseOrNull(req.body);
    auto str = [&](std::string_view k) {
      auto* m = body.is_object() ? body.as_object().if_contains(k) : nullptr;
      return m && m->is_string() ? std::string(m->as_string()) : std::string();
    };
    if (path == "/admin/devices" && req.method == "POST") {
      auto key = parsePublicKey(str("public_key"));
      if (str("device_id").empty() || !key) return errorReply(400, "device_id and public_key required");
      // The refresh token may be empty, in which case refresh is refused until a renew sets one.
      registerDevice({str("device_id"), *key, str("refresh_token")});
      return jsonReply(200, json::object{{"ok", true}});
    }
    if (path == "/admin/relay" && req.method == "PUT") {
      auto* eps = body.is_object() ? body.as_object().if_contains("ws_endpoints") : nullptr;
      auto* ttl = body.is_object() ? body.as_object().if_contains("ttl_seconds") : nullptr;
      if (str("device_id").empty() || str("secret").empty() || str("node_public_key").empty() || !eps ||
          !eps->is_array())
        return errorReply(400, "device_id, secret, node_public_key and ws_endpoints required");
      // The TTL defaults to 3600 seconds and is replaced only by a positive integer ttl_seconds.
      // Entries that are not strings are skipped in both endpoint lists.
      Server::RelayIssuer iss{str("secret"), common::toLower(str("node_public_key")), {}, std::chrono::seconds(3600)};
      for (const auto& e : eps->as_array())
        if (e.is_string()) iss.wsEndpoints.emplace_back(e.as_string());
      if (ttl && ttl->is_int64() && ttl->as_int64() > 0) iss.ttl = std::chrono::seconds(ttl->as_int64());
      // as_object() is reached only after device_id was found non-empty, which needs body to be an
      // object.
      if (auto* q = body.as_object().if_contains("quic_endpoints"); q && q->is_array())
        for (const auto& e : q->as_array())
          if (e.is_string()) iss.quicEndpoints.emplace_back(e.as_string());
      std::lock_guard lk(mu);
      relayIssuers[str("device_id")] = iss;
      return jsonReply(200, json::object{{"ok", true}});
    }
    if (path == "/admin/peers" && req.method == "PUT") {
      auto* peers = body.is_object() ? body.as_object().if_contains("peers") : nullptr;
      if (str("device_id").empty() || !peers || !peers->is_array())
        return errorReply(400, "device_id and peers required");
      // An empty or missing "hash" makes setDesiredPeers compute one from the peers.
      setDesiredPeers(str("device_id"), peers->as_array(), str("hash"));
      std::lock_guard lk(mu);
      return jsonReply(200, json::object{{"ok", true}, {"hash", devices[str("device_id")].peersHash}});
    }
    if (path == "/admin/punch-offers" && req.method == "POST") {
      auto* offer = body.is_object() ? body.as_object().if_contains("offer") : nullptr;
      if (str("device_id").empty() || !offer || !offer->is_object())
        return errorReply(400, "device_id and offer required");
      int64_t c = addPunchOffer(str("device_id"), offer->as_object());
      return jsonReply(200, json::object{{"ok", true}, {"cursor_ms", c}});
    }
    if (path == "/admin/state" && req.method == "GET") {
      std::lock_guard lk(mu);
      json::object posts;
      for (auto& [k, v] : postedBodies) posts[k] = json::array(v.begin(), v.end());
      json::object devs;
      for (auto& [id, d] : devices) devs[id] = json::object{{"peers_hash", d.peersHash}, {"peers", d.peers}};
      json::object stats{{"requests", st.requests},          {"refreshes", st.refreshes},
                         {"refresh_rejected", st.refreshRejected}, {"renews", st.renews},
                         {"signature_rejected", st.signatureRejected}, {"bearer_rejected", st.bearerRejected}};
      return jsonReply(200, json::object{{"devices", devs}, {"posted", posts}, {"stats", stats}});
    }
    return errorReply(404, "not found");
  }

  // A caller-supplied hash is taken as given. Every waiting long poll is woken and re-checks its
  // own condition.
  void setDesiredPeers(const std::string& id, const json::array& peers, std::string hash) {
    std::lock_guard lk(mu);
    auto& d = devices[id];
    d.peers = peers;
    d.peersHash = hash.empty() ? peersHashOf(peers) : hash;
    wakeLocked();
  }

  int64_t addPunchOffer(const std::string& id, const json::object& offer) {
    std::lock_guard lk(mu);
    int64_t c = ++nextCursor;
    devices[id].offers.emplace_back(c, offer);
    wakeLocked();
    return c;
  }

  // Re-registering replaces the key and refresh token but keeps peers, offers and hash. The hash
  // is computed only while it is still empty.
  void registerDevice(const DeviceRegistration& reg) {
    std::lock_guard lk(mu);
    auto& d = devices[reg.deviceID];
    d.publicKey = reg.publicKey;
    d.refreshToken = reg.refreshToken;
    if (d.peersHash.empty()) d.peersHash = peersHashOf(d.peers);
  }

  // Every answer carries the Date of this server's clock (with its offset), as
  // a backend whose clock differs from the device's does.
  asio::awaitable<Reply> handle(const net::ServerRequest& req) {
    Reply r = co_await route(req);
    // Raw replies are sent as their bytes, so no header is added to them.
    if (!r.raw) {
      int64_t now;
      {
        std::lock_guard lk(mu);
        now = nowUnix();
      }
      char buf[64];
      time_t t = static_cast<time_t>(now);
      struct tm tm {};
      gmtime_r(&t, &tm);
      strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
      r.headers.emplace_back("Date", buf);
    }
    co_return r;
  }

  asio::awaitable<Reply> route(const net::ServerRequest& req) {
    const std::string& target = req.target;
    auto url = boost::urls::parse_origin_form(target);
    if (!url) co_return errorReply(400, "bad request target");
    const std::string path = std::string(url->encoded_path());
    {
      std::lock_guard lk(mu);
      st.requests++;
      // When it reaches 10000 entries the oldest 5000 are dropped, so after trimming it holds
      // between 5000 and 10000 requests.
      if (recorded.size() >= 10000) recorded.erase(recorded.begin(), recorded.begin() + 5000);
      recorded.push_back({req.method, target, req.body, req.header("Authorization"), req.header("Content-Type"),
                          req.header("X-TOVEK-Device-Id"), req.header("X-TOVEK-Signature")});
    }
    // Admin paths skip faults and request signatures.
    if (common::hasPrefix(path, "/admin/")) co_return admin(req, path);

    // Delay sleeps and then carries on with normal handling; every other kind replaces the reply.
    // The fault is applied before signature checks, so it hits unsigned requests too.
    if (auto f = takeFault(path)) {
      using K = Fault::Kind;
      switch (f->kind) {
        case K::Status: co_return Reply{.status = f->status, .contentType = f->contentType, .body = f->body};
        // Uses the same text as verify's skew refusal but does not count as a signatureRejected.
        case K::TimeSkew: co_return errorReply(401, "Timestamp skew too large");
        case K::Delay: co_await sleep(f->delay); break;
        case K::StallHeaders: co_return Reply{.raw = true, .holdOpen = stallTime(*f)};
        case K::StallMidBody: {
          // Headers claiming twice the body, half the body, then silence.
          std::string half = R"({"ok":true,"peers":[)" + std::string(4096, ' ');
          std::string head = fmt::format(
              "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n", half.size() * 2);
          co_return Reply{.body = head + half, .raw = true, .holdOpen = stallTime(*f)};
        }
        case K::Oversized: {
          // The body is f->size padding characters inside a small JSON wrapper.
          std::string body = R"({"ok":true,"pad":")" + std::string(f->size, 'x') + "\"}";
          co_return Reply{.status = 200, .contentType = "application/json", .body = std::move(body)};
        }
        case K::NonJSON:
          co_return Reply{.status = 200, .contentType = "text/html",
                          .body = f->body.empty() ? "<html>not json</html>" : f->body};
        // A raw reply with no body and no hold.
        case K::CloseConnection: co_return Reply{.raw = true};
      }
    }

    auto who = verify(req);
    if (auto* r = std::get_if<Reply>(&who)) co_return *r;
    const std::string id = std::get<std::string>(who);

    // The auth endpoints need only the signature; every other device path also needs a bearer
    // token.
    if (path == "/devices/auth/refresh" && req.method == "POST")
      co_return co_await authEndpoint(id, true, req.body);
    if (path == "/devices/auth/renew" && req.method == "POST")
      co_return co_await authEndpoint(id, false, req.body);
    if (!bearerOK(req, id)) {
      std::lock_guard lk(mu);
      st.bearerRejected++;
      co_return errorReply(401, "invalid access token");
    }
    co_return co_await deviceOp(req, id, path, *url);
  }
};

Server::Server() : impl_(std::make_shared<Impl>()) {}

Result<std::unique_ptr<Server>> Server::start(ServerOptions opts) {
  std::unique_ptr<Server> s(new Server());
  auto& im = *s->impl_;
  im.opts = opts;
  std::string dir = opts.certDir;
  if (dir.empty()) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tovek-testbackend-XXXXXX").string();
    // mkdtemp replaces the XXXXXX with a unique suffix and creates the directory for the
    // certificates.
    if (!::mkdtemp(tmpl.data())) return fail(common::systemError("mkdtemp", errno));
    dir = tmpl;
  }
  auto certs = generateCerts(dir, opts.certOptions);
  if (!certs) return fail(certs.error());
  im.certs = *certs;
  boost::system::error_code ec;
  im.sslCtx->use_certificate_chain_file(certs->certFile, ec);
  // The key is loaded only if the chain loaded, and either error fails start.
  if (!ec) im.sslCtx->use_private_key_file(certs->keyFile, ssl::context::pem, ec);
  if (ec) return fail(Error("load server certificate: " + ec.message()));
  // Handshakes below TLS 1.2 are refused.
  SSL_CTX_set_min_proto_version(im.sslCtx->native_handle(), TLS1_2_VERSION);

  auto addr = asio::ip::make_address(opts.listenAddress, ec);
  if (ec) return fail(Error("listen address " + common::quote(opts.listenAddress) + ": " + ec.message()));
  std::string host = addr.to_string();
  // IPv6 literals are bracketed so host:port parses in listen.
  if (addr.is_v6()) host = "[" + host + "]";

  net::ServerOptions so;
  so.tls = im.sslCtx;
  // Admin requests carry whole desired-peer sets (10,000 peers are ~1.5 MB).
  so.bodyLimit = 64u << 20;
  // It stands in for the backend of a whole local network: every device
  // holds long polls open.
  so.maxConnections = 1024;
  // Captures im by reference; it lives in the Server's impl_ and stop joins the thread before the
  // Server goes away.
  so.onConnection = [&im](const std::string&) {
    std::lock_guard lk(im.mu);
    im.st.connections++;
  };
  im.http.emplace(
      im.ioc.get_executor(), [&im](const net::ServerRequest& req) { return im.handle(req); }, std::move(so));
  if (auto st = im.http->listen(host + ":" + std::to_string(opts.port)); !st) return fail(st.error());
  // Read back from the listener, so port 0 reports the port the OS chose.
  im.boundPort = im.http->localPort();
  asio::co_spawn(im.ioc, im.http->serve(), asio::detached);
  // run is restarted after an exception and returns for good only when it finishes normally, which
  // happens after ioc.stop.
  im.thread = std::thread([&im] {
    for (;;) {
      try {
        im.ioc.run();
        return;
      } catch (const std::exception&) {
        // A failing session must not take the server down.
      }
    }
  });
  return s;
}

Server::~Server() { stop(); }

void Server::stop() {
  auto& im = *impl_;
  {
    std::lock_guard lk(im.mu);
    // Only the first call does work; later calls and the destructor return at once.
    if (im.stopped) return;
    im.stopped = true;
    im.wakeLocked();  // long polls and delays answer now
  }
  // When the server is running, shutdown runs on the io_context with one second of grace before
  // the loop stops. If start failed before the thread began, the context is just stopped.
  if (im.http && im.thread.joinable()) {
    asio::co_spawn(
        im.ioc,
        [&im]() -> asio::awaitable<void> {
          co_await im.http->shutdown(std::chrono::seconds(1));
          im.ioc.stop();
        },
        asio::detached);
  } else {
    im.ioc.stop();
  }
  if (im.thread.joinable()) im.thread.join();
}

std::string Server::baseURL() const {
  std::string host = impl_->opts.listenAddress;
  // Any ':' in the configured address is taken as IPv6 and bracketed. The port is the bound one,
  // not opts.port.
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return "https://" + host + ":" + std::to_string(impl_->boundPort);
}
uint16_t Server::port() const { return impl_->boundPort; }
const Certs& Server::certs() const { return impl_->certs; }

void Server::registerDevice(const DeviceRegistration& reg) { impl_->registerDevice(reg); }

// Returns an empty string for an unknown device.
std::string Server::refreshToken(const std::string& deviceID) const {
  std::lock_guard lk(impl_->mu);
  auto it = impl_->devices.find(deviceID);
  return it == impl_->devices.end() ? std::string() : it->second.refreshToken;
}

// Clears the tokens of every device, so each one must refresh or renew before device operations
// work again.
void Server::revokeAccessTokens() {
  std::lock_guard lk(impl_->mu);
  impl_->accessTokens.clear();
}

void Server::setRenewAllowed(bool allowed) {
  std::lock_guard lk(impl_->mu);
  impl_->renewAllowed = allowed;
}

void Server::setClockOffset(std::chrono::seconds offset) {
  std::lock_guard lk(impl_->mu);
  impl_->clockOffset = offset;
}

void Server::setDesiredPeers(const std::string& deviceID, const json::array& peers, std::string hash) {
  impl_->setDesiredPeers(deviceID, peers, std::move(hash));
}

std::string Server::desiredPeersHash(const std::string& deviceID) const {
  std::lock_guard lk(impl_->mu);
  auto it = impl_->devices.find(deviceID);
  return it == impl_->devices.end() ? std::string() : it->second.peersHash;
}

int64_t Server::addPunchOffer(const std::string& deviceID, const json::object& offer) {
  return impl_->addPunchOffer(deviceID, offer);
}

void Server::setRecord(const std::string& name, const json::value& v) {
  std::lock_guard lk(impl_->mu);
  impl_->records[name] = v;
}

void Server::setRelayIssuer(const std::string& deviceID, const RelayIssuer& issuer) {
  std::lock_guard lk(impl_->mu);
  impl_->relayIssuers[deviceID] = issuer;
}

void Server::setStunServers(const std::vector<std::string>& servers) {
  std::lock_guard lk(impl_->mu);
  impl_->stunServers = servers;
}

void Server::setMasqueRelayURL(const std::string& url) {
  std::lock_guard lk(impl_->mu);
  impl_->masqueRelayURL = url;
}

// True only for issued tokens that have not expired by the server's offset clock.
bool Server::masqueTokenIssued(const std::string& token) const {
  std::lock_guard lk(impl_->mu);
  auto it = impl_->masqueTokens.find(token);
  return it != impl_->masqueTokens.end() && it->second > impl_->nowUnix();
}

// Faults are consumed in push order; takeFault uses the first whose prefix matches.
void Server::pushFault(const Fault& f) {
  std::lock_guard lk(impl_->mu);
  impl_->faults.push_back(f);
}

void Server::clearFaults() {
  std::lock_guard lk(impl_->mu);
  impl_->faults.clear();
}

Stats Server::stats() const {
  std::lock_guard lk(impl_->mu);
  return impl_->st;
}

std::vector<RecordedRequest> Server::requests() const {
  std::lock_guard lk(impl_->mu);
  return impl_->recorded;
}

// Returns an empty vector for an op that has never been posted.
std::vector<json::value> Server::posted(const std::string& op) const {
  std::lock_guard lk(impl_->mu);
  auto it = impl_->postedBodies.find(op);
  return it == impl_->postedBodies.end() ? std::vector<json::value>{} : it->second;
}

}  // namespace testbackend
