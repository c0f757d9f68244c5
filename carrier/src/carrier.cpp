/*
 * Turns a relay's WebSocket endpoint and token into a running WireGuard interface. Register posts
 * the outer public key to the relay's registration URL, and validateResponse turns the JSON answer
 * into a State. Manager::Ensure drives the whole path: it takes a one-at-a-time gate, makes or
 * loads the private key through the injected command runner, registers, and runs the ip and wg
 * steps only when the fingerprint of the addressing fields has changed. The cached key,
 * fingerprint and state are read and written under mu, while busy and waiters order whole Ensure
 * calls. Cleanup deletes the interface and forgets the applied state.
 */
#include "carrier/carrier.h"

#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <filesystem>

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include "common/base64.h"
#include "common/command.h"
#include "common/files.h"
#include "common/netaddr.h"
#include "common/strings.h"
#include "common/timefmt.h"
#include "net/https.h"

namespace carrier {

namespace json = boost::json;
using common::Error;
using common::Result;
using common::Status;
using common::fail;

namespace {

std::string trimmed(std::string_view s) { return std::string(common::trimSpace(s)); }

// Accepts only text that, after trimming, is 44 characters long and decodes as standard base64 to
// exactly 32 bytes; 32 bytes encode to 43 characters plus one '=' pad.
bool validKey(std::string_view text) {
  auto raw = common::base64Decode(common::trimSpace(text), common::Base64::Std);
  return raw && raw->size() == 32 && common::trimSpace(text).size() == 44;
}

// RFC 3339 with optional fraction and a "Z" or numeric offset.
std::optional<std::chrono::system_clock::time_point> parseRFC3339(std::string_view s) {
  std::string t(s);
  int Y, M, D, h, m, sec, n = 0;
  // %n records how many characters the fixed part consumed, and requiring 19 rejects short fields
  // such as "2030-1-02T03:04:05", which sscanf alone would still match.
  if (std::sscanf(t.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &Y, &M, &D, &h, &m, &sec, &n) != 6 || n != 19)
    return std::nullopt;
  size_t i = 19;
  long long nanos = 0;
  if (i < t.size() && t[i] == '.') {
    size_t j = ++i;
    // The first fraction digit is worth 100000000 ns, so ".5" gives 500000000 ns; digits past the
    // ninth are consumed but add nothing once scale reaches 0.
    long long scale = 100000000;
    while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) {
      if (scale > 0) nanos += (t[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    // A dot with no digits after it is rejected.
    if (i == j) return std::nullopt;
  }
  int offset = 0;
  if (i < t.size() && (t[i] == 'Z' || t[i] == 'z')) {
    ++i;
  } else if (i + 6 == t.size() && (t[i] == '+' || t[i] == '-') && t[i + 3] == ':') {
    int oh = std::atoi(t.substr(i + 1, 2).c_str()), om = std::atoi(t.substr(i + 4, 2).c_str());
    // Seconds east of UTC: "+05:30" gives (5*60+30)*60 = 19800, and subtracting it below turns
    // 10:00+05:30 into 04:30Z.
    offset = (oh * 60 + om) * 60 * (t[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return std::nullopt;
  }
  // These checks reject only impossible fields; a day such as Feb 31 or a second of 60 passes and
  // is normalized by timegm.
  if (i != t.size() || M < 1 || M > 12 || D < 1 || D > 31 || h > 23 || m > 59 || sec > 60) return std::nullopt;
  std::tm tm{};
  tm.tm_year = Y - 1900;
  tm.tm_mon = M - 1;
  tm.tm_mday = D;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = sec;
  auto secs = ::timegm(&tm) - offset;
  return std::chrono::system_clock::time_point(std::chrono::seconds(secs)) +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(nanos));
}

std::string formatTime(std::chrono::system_clock::time_point t) {
  // The zero time point is written as a fixed year-1 string rather than passed to the formatter,
  // so an empty State still serializes a stable expires_at.
  if (t == std::chrono::system_clock::time_point{}) return "0001-01-01T00:00:00Z";
  return common::formatTimestampLocal(t);
}

// Missing keys and values of the wrong JSON kind read as an empty string; num likewise gives 0, so
// a number stored as a double or unsigned reads as 0 and fails the range checks that follow.
std::string str(const json::object& o, std::string_view k) {
  auto* v = o.if_contains(k);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}
int64_t num(const json::object& o, std::string_view k) {
  auto* v = o.if_contains(k);
  return v && v->is_int64() ? v->as_int64() : 0;
}

}  // namespace

// Empty strings and zero numbers are omitted, but expires_at and peer_ready are always written, so
// an empty State yields exactly those two fields.
json::object toJSON(const State& s) {
  json::object o;
  if (!s.AddressCIDR.empty()) o["address_cidr"] = s.AddressCIDR;
  if (!s.CarrierCIDR.empty()) o["carrier_cidr"] = s.CarrierCIDR;
  if (!s.RelayPublicKey.empty()) o["relay_public_key"] = s.RelayPublicKey;
  if (!s.RelayEndpoint.empty()) o["relay_endpoint"] = s.RelayEndpoint;
  if (s.MTU != 0) o["mtu"] = s.MTU;
  o["expires_at"] = formatTime(s.ExpiresAt);
  o["peer_ready"] = s.PeerReady;
  if (!s.PeerAddress.empty()) o["peer_address"] = s.PeerAddress;
  if (s.PeerInnerListenPort != 0) o["peer_inner_listen_port"] = s.PeerInnerListenPort;
  if (!s.PeerNodePublicKey.empty()) o["peer_node_public_key"] = s.PeerNodePublicKey;
  return o;
}

namespace {

// Named before each co_await (see commandRunner).
using Args = std::vector<std::string>;

// Parameters are taken by value so the coroutine frame owns copies; execCommandRunner's callers
// pass references that may end before the command finishes.
boost::asio::awaitable<Result<std::string>> runWithin(std::chrono::nanoseconds limit, common::Context ctx,
                                                      std::string stdinData, std::string program,
                                                      std::vector<std::string> args) {
  common::CommandOptions o;
  o.stdinData = std::move(stdinData);
  o.timeout = limit;
  auto r = co_await common::runCommandAsync(ctx, program, args, std::move(o));
  if (r.error) {
    std::string joined;
    // The error text names the full command line, then the runner's error and the trimmed output,
    // e.g. "ip link add dev tvkcar0 type wireguard: signal: killed"; the runner's error is kept as
    // the cause so kinds such as a deadline stay detectable.
    for (const auto& a : args) joined += (joined.empty() ? "" : " ") + a;
    co_return fail(Error::withCause(fmt::format("{} {}: {}: {}", program, joined, r.error->message(),
                                                common::trimSpace(r.output)),
                                    *r.error));
  }
  co_return r.output;
}

}  // namespace

boost::asio::awaitable<Result<std::string>> execCommandRunner(const common::Context& ctx, const std::string& stdinData,
                                                              const std::string& program,
                                                              const std::vector<std::string>& args) {
  // kCommandTimeLimit bounds every command run through this default runner.
  return runWithin(kCommandTimeLimit, ctx, stdinData, program, args);
}

commandRunner execCommandRunnerWithin(std::chrono::nanoseconds limit) {
  // The lambda captures only limit by value, so the returned runner can outlive this call.
  return [limit](const common::Context& ctx, const std::string& stdinData, const std::string& program,
                 const std::vector<std::string>& args) { return runWithin(limit, ctx, stdinData, program, args); };
}

Result<std::string> RegistrationURL(std::string_view wsEndpoint) {
  auto p = boost::urls::parse_uri(common::trimSpace(wsEndpoint));
  if (!p) return fail(Error(p.error().message()));
  boost::urls::url u(*p);
  std::string scheme = common::toLower(u.scheme());
  if (scheme == "ws") {
    u.set_scheme("http");
  } else if (scheme == "wss") {
    u.set_scheme("https");
  } else {
    return fail("relay WebSocket endpoint must use ws or wss");
  }
  if (u.host().empty()) return fail("relay WebSocket endpoint has no host");
  u.set_path("/carrier/register");
  u.remove_query();
  u.remove_fragment();
  return std::string(u.buffer());
}

// Checks run in a fixed order and the first failure's message is returned, so a response with
// several faults reports only the earliest; the stored strings are trimmed.
Result<State> validateResponse(const json::value& body) {
  if (!body.is_object()) return fail("carrier response is missing addresses");
  const auto& o = body.as_object();
  std::string addr = str(o, "address_cidr"), net = str(o, "carrier_cidr");
  if (common::trimSpace(addr).empty() || common::trimSpace(net).empty())
    return fail("carrier response is missing addresses");
  if (!common::Prefix::parse(addr)) return fail("carrier response has invalid node address");
  if (!common::Prefix::parse(net)) return fail("carrier response has invalid network");
  if (!validKey(str(o, "relay_public_key"))) return fail("carrier response has invalid relay key");
  auto hp = common::splitHostPort(str(o, "relay_endpoint"));
  if (!hp || hp->host.empty() || hp->port.empty()) return fail("carrier response has invalid relay endpoint");
  int64_t mtu = num(o, "mtu");
  // Both bounds are inclusive: 1280 and 1420 pass, 1279 and 1421 fail.
  if (mtu < 1280 || mtu > 1420) return fail("carrier response has invalid MTU");
  auto exp = parseRFC3339(str(o, "expires_at"));
  if (!exp) return fail("carrier response has invalid expiry");
  auto* ready = o.if_contains("peer_ready");
  // peer_ready counts only when it is a JSON boolean true; any other value means not ready.
  bool peerReady = ready && ready->is_bool() && ready->as_bool();
  int64_t peerPort = num(o, "peer_inner_listen_port");
  // Peer address and port are checked only when the peer is ready; otherwise whatever they hold is
  // copied unchecked.
  if (peerReady && (!common::parseIP(common::trimSpace(str(o, "peer_address"))) || peerPort < 1 || peerPort > 65535))
    return fail("carrier response has invalid peer");
  State s;
  s.AddressCIDR = trimmed(addr);
  s.CarrierCIDR = trimmed(net);
  s.RelayPublicKey = trimmed(str(o, "relay_public_key"));
  s.RelayEndpoint = trimmed(str(o, "relay_endpoint"));
  s.MTU = int(mtu);
  s.ExpiresAt = *exp;
  s.PeerReady = peerReady;
  s.PeerAddress = trimmed(str(o, "peer_address"));
  s.PeerInnerListenPort = int(peerPort);
  s.PeerNodePublicKey = trimmed(str(o, "peer_node_public_key"));
  return s;
}

// Inputs are checked before any network use. When client is null a private client with a 10 second
// timeout is made; own lives in the coroutine frame, so it outlasts the request.
boost::asio::awaitable<Result<State>> Register(common::Context ctx, net::HttpsClient* client, std::string url,
                                               std::string token, std::string outerPublicKey,
                                               std::string peerNodePublicKey, int innerListenPort) {
  url = trimmed(url);
  token = trimmed(token);
  if (url.empty()) co_return fail("carrier registration URL is required");
  if (token.empty()) co_return fail("carrier token is required");
  if (!validKey(outerPublicKey)) co_return fail("invalid carrier WireGuard public key");
  if (innerListenPort < 1 || innerListenPort > 65535) co_return fail("carrier inner listen port is invalid");
  std::unique_ptr<net::HttpsClient> own;
  if (!client) {
    net::ClientOptions o;
    o.timeout = std::chrono::seconds(10);
    own = std::make_unique<net::HttpsClient>(o);
    client = own.get();
  }
  json::object body{{"outer_public_key", trimmed(outerPublicKey)}};
  // peer_node_public_key is sent only when it is not blank.
  if (!trimmed(peerNodePublicKey).empty()) body["peer_node_public_key"] = trimmed(peerNodePublicKey);
  body["inner_listen_port"] = innerListenPort;
  net::Request req;
  req.method = "POST";
  req.url = url;
  req.headers = {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
  req.body = json::serialize(body);
  req.maxBodyBytes = 65536;
  auto res = co_await client->request(ctx, std::move(req));
  if (!res) co_return fail(res.error());
  if (res->statusCode >= 200 && res->statusCode < 300) {
    boost::system::error_code ec;
    auto v = json::parse(res->body, ec);
    if (ec) co_return fail("decode carrier response: " + ec.message());
    auto* ok = v.is_object() ? v.as_object().if_contains("ok") : nullptr;
    // A 2xx reply still fails unless it is a JSON object whose "ok" is boolean true; only then are
    // the fields validated.
    if (!ok || !ok->is_bool() || !ok->as_bool()) co_return fail("carrier registration was not accepted");
    co_return validateResponse(v);
  }
  // The error text uses at most the first 2048 bytes of the reply, falling back to the standard
  // reason phrase when the body is blank; the status code travels with the error so callers can
  // tell, for example, a refused token (401) apart.
  std::string text = trimmed(res->body.substr(0, 2048));
  if (text.empty()) text = std::string(boost::beast::http::obsolete_reason(boost::beast::http::status(res->statusCode)));
  co_return fail(Error::withHttpStatus(fmt::format("carrier registration returned HTTP {}: {}", res->statusCode, text),
                                       res->statusCode));
}

// Trims the three string settings before checking them; a missing HTTP client is replaced by a
// shared one using kCarrierRegisterTimeout.
Result<std::unique_ptr<Manager>> Manager::newManager(ManagerConfig cfg, commandRunner runner) {
  cfg.InterfaceName = trimmed(cfg.InterfaceName);
  cfg.PrivateKeyFile = trimmed(cfg.PrivateKeyFile);
  cfg.RegisterURL = trimmed(cfg.RegisterURL);
  if (cfg.InterfaceName.empty()) return fail("carrier interface name is required");
  if (cfg.PrivateKeyFile.empty()) return fail("carrier private key path is required");
  if (cfg.InnerListenPort < 1 || cfg.InnerListenPort > 65535) return fail("carrier inner listen port is invalid");
  if (!runner) return fail("carrier command runner is required");
  if (!cfg.HTTPClient) {
    net::ClientOptions o;
    o.timeout = kCarrierRegisterTimeout;
    cfg.HTTPClient = std::make_shared<net::HttpsClient>(o);
  }
  std::unique_ptr<Manager> m(new Manager());
  m->config = std::move(cfg);
  m->runner = std::move(runner);
  return m;
}

boost::asio::awaitable<Status> Manager::ensureKeypair(common::Context ctx) {
  // The directory gets 0700 only when it is made here: an existing one (say
  // /etc/tovek at 0755, holding other files) is not the agent's to change.
  std::string dir = std::filesystem::path(config.PrivateKeyFile).parent_path().string();
  if (!dir.empty())
    if (auto st = common::makeDirs(dir, 0700); !st)
      co_return fail(Error::wrap("create carrier key directory", st.error()));
  // Reads at most 4096 bytes. Only a missing file (ENOENT) leads to generating a key; any other
  // read error is returned, so an unreadable existing key is never replaced.
  auto key = common::readFile(config.PrivateKeyFile, 4096);
  if (!key) {
    if (key.error().sysErrno() != ENOENT) co_return fail(key.error());
    const std::string none, wg = "wg";
    const Args genkey{"genkey"};
    auto gen = co_await runner(ctx, none, wg, genkey);
    if (!gen) co_return fail(gen.error());
    // The key is stored as one line: 44 characters plus a line feed, 45 bytes.
    std::string text = trimmed(*gen) + "\n";
    // Atomic replace, 0600 from the first byte: never a readable or torn key.
    if (auto st = common::writeFileAtomic(config.PrivateKeyFile, text, 0600, false); !st)
      co_return fail(Error::wrap("write carrier key", st.error()));
    // The text just written is used below, so "wg pubkey" sees exactly the stored key.
    key = text;
  } else {
    ::chmod(config.PrivateKeyFile.c_str(), 0600);
  }
  const std::string wg = "wg";
  const Args pubkey{"pubkey"};
  // The private key goes in on stdin, not on the command line, and the output must itself look
  // like a key before it is cached.
  auto pub = co_await runner(ctx, *key, wg, pubkey);
  if (!pub) co_return fail(pub.error());
  if (!validKey(*pub)) co_return fail("invalid carrier WireGuard public key");
  std::lock_guard lk(mu);
  outerPublicKey = trimmed(*pub);
  co_return Status{};
}

boost::asio::awaitable<Status> Manager::configure(common::Context ctx, State s) {
  // The key is read again from the file on each configure rather than kept in memory.
  auto key = common::readFile(config.PrivateKeyFile, 4096);
  if (!key) co_return fail(Error::wrap("read carrier private key", key.error()));
  const std::string ifc = config.InterfaceName;
  const std::string none, ip = "ip";
  const Args del{"link", "delete", ifc}, add{"link", "add", "dev", ifc, "type", "wireguard"};
  (void)co_await runner(ctx, none, ip, del);
  if (auto r = co_await runner(ctx, none, ip, add); !r) co_return fail(r.error());
  // wg set takes the private key as a file path, so it is given the path of its own standard
  // input, which receives the key below.
  std::string input = std::filesystem::exists("/dev/stdin") ? "/dev/stdin" : "/proc/self/fd/0";
  // The steps run in this order, each only after the one before succeeded; "route replace" does
  // not fail when a route for the network already exists.
  const std::vector<std::pair<std::string, std::vector<std::string>>> steps = {
      {"wg",
       {"set", ifc, "private-key", input, "peer", s.RelayPublicKey, "endpoint", s.RelayEndpoint, "allowed-ips",
        s.CarrierCIDR, "persistent-keepalive", "25"}},
      {"ip", {"address", "add", s.AddressCIDR, "dev", ifc}},
      {"ip", {"link", "set", "mtu", std::to_string(s.MTU), "up", "dev", ifc}},
      {"ip", {"route", "replace", s.CarrierCIDR, "dev", ifc}},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    // Only the first step, wg set, receives the private key on stdin.
    auto r = co_await runner(ctx, i == 0 ? *key : none, steps[i].first, steps[i].second);
    if (!r) {
      // Not under ctx: a step killed because ctx ended must still not leave
      // a half-built interface behind.
      const common::Context detached = common::Context::background();
      (void)co_await runner(detached, none, ip, del);
      co_return fail(r.error());
    }
  }
  co_return Status{};
}

// busy and waiters form the gate that lets one Ensure run at a time; neither is guarded by mu.
boost::asio::awaitable<void> Manager::acquire() {
  if (!busy) {
    busy = true;
    co_return;
  }
  // A waiter parks on a timer that never expires by itself; the queue holds it weakly, so a waiter
  // whose coroutine was destroyed leaves only a dead entry.
  auto turn = std::make_shared<boost::asio::steady_timer>(co_await boost::asio::this_coro::executor,
                                                          boost::asio::steady_timer::time_point::max());
  waiters.push_back(turn);
  boost::system::error_code ec;
  // The wait ends when release changes the expiry, which cancels the pending wait; the resulting
  // error lands in ec and is ignored.
  co_await turn->async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  // Handed over by release(): busy stayed true.
}

void Manager::release() {
  // Hands the gate straight to the first waiter still alive, skipping dead entries, so busy stays
  // true while anyone waits and is cleared only when the queue is empty.
  while (!waiters.empty()) {
    auto next = waiters.front().lock();
    waiters.pop_front();
    if (next) {
      next->expires_at(boost::asio::steady_timer::time_point::min());  // wakes it
      return;
    }
  }
  busy = false;
}

boost::asio::awaitable<Result<State>> Manager::Ensure(common::Context ctx, std::string wsEndpoint, std::string token,
                                                      std::string peerNodePublicKey) {
  co_await acquire();
  // The guard releases the gate on every co_return path, early failures included.
  struct Release {
    Manager* m;
    ~Release() { m->release(); }
  } hold{this};
  std::string outer, url;
  {
    std::lock_guard lk(mu);
    outer = outerPublicKey;
    url = config.RegisterURL;
  }
  // The key pair is made or loaded only while no public key is cached; later calls reuse it.
  if (outer.empty()) {
    if (auto st = co_await ensureKeypair(ctx); !st) co_return fail(st.error());
    std::lock_guard lk(mu);
    outer = outerPublicKey;
  }
  // A configured RegisterURL wins; otherwise the URL is derived from wsEndpoint.
  if (url.empty()) {
    auto u = RegistrationURL(wsEndpoint);
    if (!u) co_return fail(u.error());
    url = *u;
  }
  // mu is not held over the network or the commands: the status page reads
  // state() on the same executor and must not wait for them.
  auto s = co_await Register(ctx, config.HTTPClient.get(), url, token, outer, peerNodePublicKey,
                             config.InnerListenPort);
  if (!s) co_return fail(s.error());
  // The fingerprint covers only what configure applies, with fields joined by '\0' so "a"+"bc" and
  // "ab"+"c" differ; expiry and peer fields are left out, so changes to them alone do not rebuild
  // the interface.
  std::string fp = s->AddressCIDR + '\0' + s->CarrierCIDR + '\0' + s->RelayPublicKey + '\0' + s->RelayEndpoint +
                   '\0' + std::to_string(s->MTU);
  std::string was;
  {
    std::lock_guard lk(mu);
    was = applied;
  }
  // When configure fails, applied and st keep their old values, so the next Ensure sees a mismatch
  // and builds again.
  if (fp != was) {
    if (auto st = co_await configure(ctx, *s); !st) co_return fail(st.error());
  }
  // Both fields are updated under one lock even when the interface was left as it was, so st
  // reflects the latest registration, including a new expiry.
  std::lock_guard lk(mu);
  applied = fp;
  st = *s;
  co_return *s;
}

State Manager::state() const {
  std::lock_guard lk(mu);
  return st;
}

Status Manager::Cleanup() {
  // Runs on a loop of its own: the agent's loop has stopped by now, and an
  // Ensure it left suspended never resumes, so the Ensure gate is not taken.
  boost::asio::io_context io;
  // r is filled by the completion handler; io.run returns only after the spawned command finished,
  // so r is set when it is read below.
  std::optional<Result<std::string>> r;
  boost::asio::co_spawn(io, runner(common::Context::background(), "", "ip", {"link", "delete", config.InterfaceName}),
                        [&r](std::exception_ptr e, Result<std::string> out) {
                          // An exception from the runner becomes a generic failure instead of
                          // escaping.
                          r = e ? Result<std::string>(fail("carrier cleanup failed")) : std::move(out);
                        });
  io.run();
  std::lock_guard lk(mu);
  // The fingerprint and state are cleared even if the delete failed, so a later Ensure rebuilds
  // from scratch.
  applied.clear();
  st = State{};
  if (!*r) return fail(r->error());
  return {};
}

}  // namespace carrier
