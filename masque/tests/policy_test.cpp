/*
 * Unit checks of the runner's target policy, name-resolution cache, construction defaults,
 * credential parsing, session deadlines, error categories and packet egress settings, none of
 * which open a relay connection. Coroutine-returning calls are driven to completion on a local
 * io_context through sync, so each check reads like a plain call. ResolveTest gives the runner a
 * scripted resolver that logs every request and answers from a fixed table after a short timer, so
 * the tests can count lookups and see them shared. The remaining tests call functions from
 * internal.h directly with literal inputs and compare exact strings.
 */
#include <gtest/gtest.h>

#include "common/timefmt.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "internal.h"
#include "masque/runner.h"

namespace masque {
namespace {

using namespace std::chrono_literals;

// Spawns the task on io and runs io until it has no work left, so the result is set on return; an
// exception from the task is rethrown inside the completion handler and so leaves run().
template <class T>
T sync(boost::asio::io_context& io, Task<T> t) {
  std::optional<T> out;
  boost::asio::co_spawn(io, std::move(t), [&](std::exception_ptr e, T v) {
    if (e) std::rethrow_exception(e);
    out.emplace(std::move(v));
  });
  // An earlier run() that ran out of work leaves io stopped, and without restart the next run()
  // would return at once without running the task.
  io.restart();
  io.run();
  return std::move(*out);
}

TEST(TargetPolicy, PublicAddressRule) {
  struct Case {
    const char* ip;
    bool pub;
  } cases[] = {
      {"0.0.0.0", false},         {"255.255.255.255", false}, {"127.1.2.3", false},   {"10.0.0.1", false},
      {"172.16.0.1", false},      {"172.31.255.255", false},  {"172.32.0.1", true},   {"192.168.5.5", false},
      {"169.254.169.254", false}, {"224.0.0.1", false},       {"239.255.255.250", false},
      {"100.64.0.1", true},       {"0.1.2.3", true},          {"198.51.100.7", true}, {"8.8.8.8", true},
      {"::", false},              {"::1", false},             {"fc00::1", false},     {"fdff::1", false},
      {"fe80::1", false},         {"febf::1", false},         {"fec0::1", true},      {"ff02::1", false},
      {"2001:db8::1", true},      {"::ffff:10.1.2.3", false}, {"::ffff:8.8.8.8", true}, {"::2", true},
  };
  for (const auto& c : cases) {
    auto ip = common::parseIP(c.ip);
    ASSERT_TRUE(ip) << c.ip;
    EXPECT_EQ(isPublicTarget(*ip), c.pub) << c.ip;
  }
}

// Fixture whose runner gets a scripted resolver; asked and answers belong to the fixture, so a
// test that calls make twice keeps one request log across both runners.
class ResolveTest : public ::testing::Test {
 protected:
  // Builds a fresh runner on io, applying tweak last so a test can override any field set here.
  // The token provider always fails, which is harmless because these tests never start Run.
  void make(std::function<void(Config&)> tweak = {}) {
    Config c;
    c.DeviceID = "d";
    c.tokenProvider = [](Context) -> Task<Result<backend::MasqueTokenResponse>> { co_return common::fail("unused"); };
    c.Resolver = [this](Context ctx, std::string network, std::string host) -> Task<Result<std::vector<common::IP>>> {
      // Logged before the wait, so the log shows every lookup that started, including ones that
      // later fail.
      asked.push_back(network + " " + host);
      // Slow enough that concurrent callers overlap.
      boost::asio::steady_timer t(io, 50ms);
      co_await t.async_wait(boost::asio::use_awaitable);
      // A caller canceled during the 50 ms wait gets the context's error, not an answer.
      if (ctx.done()) co_return common::fail(*ctx.err());
      auto it = answers.find(host);
      if (it == answers.end()) co_return common::fail("lookup " + host + ": no such host");
      std::vector<common::IP> v;
      // Every entry in answers is a valid literal, so dereferencing the parse result holds for
      // this table.
      for (auto& s : it->second) v.push_back(*common::parseIP(s));
      co_return v;
    };
    if (tweak) tweak(c);
    auto r = NewRunner(io.get_executor(), std::move(c));
    ASSERT_TRUE(r);
    runner = *r;
  }
  Result<std::string> target(std::string host, int64_t port) {
    // Runs resolveTarget to completion, yielding the dial address "host:port" or an error whose
    // message the tests compare.
    return sync(io, runner->resolveTarget(Context::background(), host, port));
  }
  boost::asio::io_context io;
  std::shared_ptr<Runner> runner;
  std::vector<std::string> asked;
  std::map<std::string, std::vector<std::string>> answers = {
      {"mixed.example", {"10.0.0.5", "203.0.113.9", "198.51.100.1"}},
      {"private.example", {"192.168.0.1", "127.0.0.1"}},
      {"v6.example", {"fd00::5", "2001:db8::7"}},
  };
};

// Literals are trimmed, unbracketed and unwrapped from IPv4-mapped form, then judged without a
// lookup; an IPv6 result comes back bracketed before the port.
TEST_F(ResolveTest, DialAddressOrRefusal) {
  make();
  struct Case {
    std::string host;
    int64_t port;
    std::string want;  // dial address or error text
  } cases[] = {
      {"[2001:db8::1]", 443, "[2001:db8::1]:443"},
      {" 198.51.100.3 ", 80, "198.51.100.3:80"},
      {"::ffff:198.51.100.3", 80, "198.51.100.3:80"},
      {"10.0.0.1", 443, "non-public target blocked"},
      {"[]", 443, "empty target host"},
      {"example.com", 0, "invalid target port"},
      {"example.com", 65536, "invalid target port"},
      {"example.com", 25, "target port blocked"},
      {"mixed.example", 8443, "203.0.113.9:8443"},
      {"private.example", 443, "no allowed target address"},
      {"v6.example", 443, "[2001:db8::7]:443"},
      {"missing.example", 443, "lookup missing.example: no such host"},
  };
  for (const auto& c : cases) {
    auto r = target(c.host, c.port);
    // A success prints the address and a failure its message, so one expected string covers both
    // outcomes.
    EXPECT_EQ(r ? *r : r.error().message(), c.want) << c.host << " " << c.port;
  }
  // Port and host checks come before any lookup.
  EXPECT_EQ(asked, (std::vector<std::string>{"ip4 mixed.example", "ip4 private.example", "ip4 v6.example",
                                             "ip4 missing.example"}));
}

TEST_F(ResolveTest, DeniedPrefixesAndAllowPrivate) {
  make([](Config& c) { c.DeniedTargetPrefixes = {*common::Prefix::parse("203.0.113.0/24")}; });
  EXPECT_EQ(*target("mixed.example", 1), "198.51.100.1:1");
  EXPECT_EQ(target("203.0.113.4", 1).error().message(), "non-public target blocked");
  make([](Config& c) { c.AllowPrivateTargets = true; });
  EXPECT_EQ(*target("mixed.example", 1), "10.0.0.5:1");
  EXPECT_EQ(*target("127.0.0.1", 1), "127.0.0.1:1");
}

TEST_F(ResolveTest, ConcurrentLookupsShareOneAndTheCacheKeepsFailuresBriefly) {
  make([](Config& c) { c.ResolveNegativeTTL = 300ms; });
  // Two callers at once for one new name written two ways: one lookup.
  std::vector<Result<std::vector<common::IP>>> got;
  // Both coroutines are spawned before io runs, so both are pending during the 50 ms resolver
  // wait; names differing only in case and trailing dot share one cache key and one lookup.
  for (auto name : {"Mixed.Example.", "mixed.example"})
    boost::asio::co_spawn(io, runner->resolveHost(Context::background(), name),
                          [&](std::exception_ptr, Result<std::vector<common::IP>> r) { got.push_back(r); });
  // Returns once both completions have fired, since nothing else keeps io busy.
  io.run();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got[0] && got[1]);
  EXPECT_EQ(runner->lookupsStarted(), 1u);
  EXPECT_EQ(got[0]->size(), 3u);
  // Served from the cache.
  EXPECT_TRUE(sync(io, runner->resolveHost(Context::background(), "[MIXED.example]")));
  EXPECT_EQ(runner->lookupsStarted(), 1u);
  // A failure is cached for the negative lifetime only.
  EXPECT_FALSE(sync(io, runner->resolveHost(Context::background(), "missing.example")));
  EXPECT_FALSE(sync(io, runner->resolveHost(Context::background(), "missing.example")));
  EXPECT_EQ(runner->lookupsStarted(), 2u);
  // 350 ms outlasts the 300 ms negative lifetime, so the next call starts lookup 3.
  std::this_thread::sleep_for(350ms);
  EXPECT_FALSE(sync(io, runner->resolveHost(Context::background(), "missing.example")));
  EXPECT_EQ(runner->lookupsStarted(), 3u);
  // canonicalResolveHost trims spaces, strips brackets and the trailing dot and lowercases;
  // normalizeResolveNetwork trims and lowercases, and here maps tcp to ip4.
  EXPECT_EQ(canonicalResolveHost(" [Host.Example.] "), "host.example");
  EXPECT_EQ(normalizeResolveNetwork(" IP6 "), "ip6");
  EXPECT_EQ(normalizeResolveNetwork("tcp"), "ip4");
}

TEST(Runner, ConstructionErrorsAndDefaults) {
  boost::asio::io_context io;
  Config c;
  // Checks run in order: a device id that is blank after trimming is rejected before the missing
  // token provider is reported.
  c.DeviceID = "  ";
  EXPECT_EQ(NewRunner(io.get_executor(), c).error().message(), "device id is required");
  c.DeviceID = "dev";
  EXPECT_EQ(NewRunner(io.get_executor(), c).error().message(), "token provider is required");
  c.tokenProvider = [](Context) -> Task<Result<backend::MasqueTokenResponse>> { co_return common::fail("x"); };
  // The trailing space shows PreferredProtocol is trimmed; unset fields take the defaults asserted
  // below, such as 262144 bytes (256 KiB) for the flow copy buffer.
  c.PreferredProtocol = "h3 ";
  c.ConnectIPPacketEgressEnabled = true;
  auto r = NewRunner(io.get_executor(), c);
  ASSERT_TRUE(r);
  const auto& cfg = (*r)->config();
  EXPECT_EQ(cfg.PreferredProtocol, "h3");
  EXPECT_EQ(cfg.SessionRefreshInterval, 30s);
  EXPECT_EQ(cfg.FlowCopyBufferBytes, 262144);
  EXPECT_EQ(cfg.FlowHTTPConnections, 4);
  EXPECT_EQ(cfg.ResolveConcurrency, 8);
  EXPECT_EQ(cfg.ResolveNetwork, "ip4");
  // Before Run, status is disconnected and an enabled packet session reports
  // waiting_control_session rather than disabled.
  auto st = (*r)->Status();
  EXPECT_FALSE(st.connected);
  EXPECT_EQ(st.connect_ip_packet_session.state, "waiting_control_session");
  EXPECT_TRUE(st.connect_ip_packet_session.enabled);
}

TEST(Credential, RelayURLAuthHeaderAndExpiry) {
  backend::MasqueTokenResponse t;
  // With no top-level URL the nested Relay URL is used: trimmed, path dropped, port kept; the auth
  // value is trimmed too.
  t.Relay.HTTP2RelayURL = " https://relay.example:8443/x ";
  t.AuthHeader = {"X-Egress", " tok "};
  t.TokenExpiresAt = "2030-01-02T03:04:05Z";
  auto c = credentialFromToken(t, {});
  ASSERT_TRUE(c);
  EXPECT_EQ(c->relayOrigin, "https://relay.example:8443");
  EXPECT_EQ(c->authHeaderValue, "tok");
  ASSERT_TRUE(c->tokenExpiresAt);
  // 39 characters is "device-" plus 32; each call draws a new id, so two calls on the same
  // response differ.
  EXPECT_EQ(c->deviceSessionID.size(), 39u);
  EXPECT_NE(credentialFromToken(t, {})->deviceSessionID, c->deviceSessionID);

  // With no URL in the response, the URL from the second argument is used, its scheme lowercased,
  // user info kept, and path, query and fragment removed. The nested Relay header supplies the
  // auth header, and an unparseable expiry yields no expiry rather than an error.
  backend::MasqueTokenResponse f;
  f.Relay.AuthHeader = {"X-Relay", "rv"};
  f.TokenExpiresAt = "not a time";
  auto fb = credentialFromToken(f, {" ", "HTTPS://user@fallback.example/p?q=1#frag"});
  ASSERT_TRUE(fb) << fb.error().message();
  EXPECT_EQ(fb->relayOrigin, "https://user@fallback.example");
  EXPECT_EQ(fb->authHeaderName, "X-Relay");
  EXPECT_FALSE(fb->tokenExpiresAt);

  struct Case {
    std::function<void(backend::MasqueTokenResponse&)> set;
    std::string error;
  } cases[] = {
      {[](auto& t) { t.HTTP2RelayURL = " "; }, "masque token response missing h2 relay URL"},
      {[](auto& t) { t.HTTP2RelayURL = "http://relay.example"; }, "invalid MASQUE relay URL \"http://relay.example\""},
      {[](auto& t) { t.HTTP2RelayURL = "https:///nohost"; }, "invalid MASQUE relay URL \"https:///nohost\""},
      // A top-level name with a blank value: the relay's header is not consulted.
      {[](auto& t) {
         t.HTTP2RelayURL = "https://r.example";
         t.AuthHeader = {"X-A", " "};
         t.Relay.AuthHeader = {"X-B", "v"};
       },
       "masque token response missing auth header"},
  };
  // Each case starts from a valid top-level auth header, so only the field its lambda changes can
  // cause the error.
  for (const auto& cs : cases) {
    backend::MasqueTokenResponse x;
    x.AuthHeader = {"X-A", "v"};
    cs.set(x);
    auto r = credentialFromToken(x, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), cs.error);
  }
}

// The deadline is now plus the refresh interval or the token life less five minutes, whichever is
// earlier, raised to the minimum life: 10 min gives 300 s, 2 min gives a negative value raised to
// 30 s, and no token life gives the 30 s interval.
TEST(Credential, SessionDeadline) {
  auto now = std::chrono::steady_clock::now();
  auto near = [&](std::optional<std::chrono::steady_clock::time_point> d, std::chrono::seconds want) {
    return d && std::chrono::abs(*d - (now + want)) < 2s;
  };
  EXPECT_TRUE(near(sessionDeadline(std::nullopt, 30s, 30s, now), 30s));
  EXPECT_TRUE(near(sessionDeadline(2min, 3600s, 30s, now), 30s));     // raised to the minimum life
  EXPECT_TRUE(near(sessionDeadline(10min, 3600s, 30s, now), 300s));   // 5 min before expiry
  EXPECT_TRUE(near(sessionDeadline(60min, 600s, 30s, now), 600s));    // the refresh interval is earlier
}

TEST(Credential, TokenLifetimeGoesByTheBackendsTime) {
  // This machine's wall clock is 6 h off the backend's either way: the
  // token's life is the backend's "expires in", else its expiry less the
  // backend's time; never the local clock's reading.
  const auto local = std::chrono::system_clock::now();
  backend::MasqueTokenResponse tok;
  tok.HTTP2RelayURL = "https://relay.example:443/x";
  tok.AuthHeader = {"Authorization", "Bearer t"};
  struct Case {
    const char* name;
    int64_t expiresIn;
    std::chrono::system_clock::time_point backend;
    std::chrono::seconds want;
  } cases[] = {
      {"expires in wins", 1200, local + 6h, 1200s},
      {"absolute expiry, clock 6 h behind the backend", 0, local + 6h, 600s},
      {"absolute expiry, clock 6 h ahead of the backend", 0, local - 6h, 600s},
  };
  // The token always expires 10 min after the backend's time; a nonzero TokenExpiresInSeconds
  // (1200 s) wins, otherwise the lifetime is 600 s whichever way the local clock is off.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tok.TokenExpiresInSeconds = c.expiresIn;
    // Flooring to whole seconds keeps the formatted expiry exactly 10 min past the backend time,
    // inside the 1 s tolerance.
    tok.TokenExpiresAt = common::formatRFC3339SecondsUTC(std::chrono::floor<std::chrono::seconds>(c.backend) + 10min);
    auto cred = credentialFromToken(tok, {}, c.backend);
    ASSERT_TRUE(cred) << cred.error().message();
    ASSERT_TRUE(cred->tokenLifetime);
    EXPECT_LE(std::chrono::abs(*cred->tokenLifetime - c.want), 1s);
    auto now = std::chrono::steady_clock::now();
    // With a 3600 s refresh interval the deadline is the lifetime less 5 min: 600 s gives 300 s,
    // 1200 s gives 900 s.
    auto d = sessionDeadline(cred->tokenLifetime, 3600s, 30s, now);
    ASSERT_TRUE(d);
    EXPECT_LE(std::chrono::abs(*d - (now + c.want - 5min)), 1s);
  }
  // Neither an expiry time nor an expires-in value gives no lifetime at all, not a zero one.
  tok.TokenExpiresAt.clear();
  tok.TokenExpiresInSeconds = 0;
  auto none = credentialFromToken(tok, {}, local);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->tokenLifetime);
}

TEST(Errors, CategoriesExpectedEndsAndStatusText) {
  using K = common::ErrorKind;
  // Categories follow kinds and errno; the words alone decide nothing.
  struct Case {
    common::Error err;
    std::string cat;
  } cases[] = {
      {common::Error::wrap("dial", common::deadlineExceededError()), "timeout"},
      {common::Error::wrap("x", common::canceledError()), "context_canceled"},
      {common::Error("read tcp: use of closed network connection", K::Closed), "network_closed"},
      {common::Error("lookup a.example: no such host", K::NameResolution), "target_resolution_failed"},
      {common::Error("non-public target blocked", K::Blocked), "target_blocked"},
      {common::Error("no allowed target address", K::NotAllowed), "target_not_allowed"},
      {common::Error("invalid target port", K::InvalidArgument), "invalid_target"},
      {common::systemError("dial tcp 1.2.3.4:5", ECONNREFUSED), "connection_refused"},
      {common::Error::wrap("copy", common::systemError("read", ECONNRESET)), "connection_reset"},
      {common::Error("dial tcp 1.2.3.4:5: i/o timeout", K::Other, ETIMEDOUT), "timeout"},
      {common::Error("strange"), "other"},
      {common::Error("read tcp: use of closed network connection: connection refused: i/o timeout"), "other"},
  };
  // A null error has its own category. Wrapped errors take the category of the error they wrap,
  // and an errno such as ETIMEDOUT decides even when the kind is Other.
  EXPECT_EQ(privacyErrorCategory(nullptr), "none");
  for (const auto& c : cases) EXPECT_EQ(privacyErrorCategory(&c.err), c.cat) << c.err.message();
  // Expected ends: end of stream, closed pipe, a peer stream reset, connection reset and
  // cancellation, bare or wrapped; a null error counts as expected too.
  const common::Error expected[] = {
      common::Error("EOF", K::EndOfStream),
      common::Error("io: read/write on closed pipe", K::Closed),
      common::Error::withCode("http2 stream reset by peer: CANCEL", K::StreamReset, 8),
      common::systemError("read", ECONNRESET),
      common::Error::wrap("flow", common::canceledError()),
  };
  for (const auto& e : expected) EXPECT_TRUE(isExpectedFlowClose(&e)) << e.message();
  EXPECT_TRUE(isExpectedFlowClose(nullptr));
  // These plain errors carry only text naming an expected end, and none is classed as one.
  for (auto* text : {"EOF", "io: read/write on closed pipe", "stream closed", "x: connection reset by peer"}) {
    common::Error e(text);
    EXPECT_FALSE(isExpectedFlowClose(&e)) << "text alone: " << text;
  }
  // A failed attach and a refused dial are classed as real failures, not ordinary flow ends.
  common::Error bad("flow attach HTTP 500: no");
  EXPECT_FALSE(isExpectedFlowClose(&bad));
  common::Error refused = common::systemError("dial tcp 1.2.3.4:5", ECONNREFUSED);
  EXPECT_FALSE(isExpectedFlowClose(&refused));
  // Runs of whitespace, line breaks and tabs included, collapse to one space and the ends are
  // trimmed; long messages are cut to 512 characters.
  common::Error multi("  first line\n\tsecond   line \r\n");
  EXPECT_EQ(connectIPPacketStatusError(&multi), "first line second line");
  common::Error longErr(std::string(600, 'x'));
  EXPECT_EQ(connectIPPacketStatusError(&longErr).size(), 512u);
  // Letters, digits and - . _ ~ pass unchanged; other bytes are percent-encoded, so / becomes %2F
  // and a space %20.
  EXPECT_EQ(flowPath("abc-1._~"), "/device/flows/abc-1._~");
  EXPECT_EQ(flowPath("a/b c"), "/device/flows/a%2Fb%20c");
}

// A default Config yields the asserted tun settings; the mode is trimmed and lowercased, and only
// an unknown mode logs a line, once, before falling back to tun.
TEST(PacketSettings, ModesDefaultsPrefixesAndRules) {
  std::vector<std::string> logs;
  auto log = [&](const std::string& l) { logs.push_back(l); };
  Config c;
  auto s = connectIPPacketForwarderConfig(c, nullptr, log);
  EXPECT_EQ(s.mode, "tun");
  EXPECT_EQ(s.tunInterface, "tvkcip0");
  EXPECT_EQ(s.tunAddress, "100.96.0.1/24");
  EXPECT_EQ(s.clientPrefixes, "100.96.0.0/24,100.97.0.0/20");
  EXPECT_EQ(s.mtu, 1400);
  c.ConnectIPPacketEgressMode = " UDP ";
  EXPECT_EQ(connectIPPacketForwarderConfig(c, nullptr, log).mode, "udp");
  c.ConnectIPPacketEgressMode = "TUN";
  EXPECT_EQ(connectIPPacketForwarderConfig(c, nullptr, log).mode, "tun");
  EXPECT_TRUE(logs.empty());
  c.ConnectIPPacketEgressMode = "tap";
  EXPECT_EQ(connectIPPacketForwarderConfig(c, nullptr, log).mode, "tun");
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0], "[device-agent] connect-ip packet egress mode \"tap\" unknown; using tun");

  auto p = connectIPClientPrefixes("100.96.0.1/24", "100.96.0.0/24,100.97.0.0/20");
  EXPECT_EQ(*p, (std::vector<std::string>{"100.96.0.0/24", "100.97.0.0/20"}));
  p = connectIPClientPrefixes("100.96.0.1/24", "100.97.1.0/20;100.97.0.0/20\n\t 10.1.2.3/8");
  EXPECT_EQ(*p, (std::vector<std::string>{"100.96.0.0/24", "100.97.0.0/20", "10.0.0.0/8"}));
  // IPv6 is refused in the client list and in the TUN address; a parse failure's message starts
  // with the quoted prefix and continues with the parser's reason.
  EXPECT_EQ(connectIPClientPrefixes("100.96.0.1/24", "fd00::/8").error().message(),
            "connect-ip client prefix \"fd00::/8\" must be IPv4");
  EXPECT_EQ(connectIPClientPrefixes("fd00::1/64", "").error().message(), "connect-ip TUN address \"fd00::1/64\" must be IPv4");
  EXPECT_EQ(connectIPClientPrefixes("100.96.0.1/24", "bogus").error().message().rfind("parse connect-ip client prefix \"bogus\": ", 0), 0u);

  // One client prefix yields five argument lists; the last masquerades traffic from that prefix
  // leaving through eth0.
  auto rules = connectIPNatRulePairs("tvkcip0", {"100.96.0.0/24"}, "eth0");
  ASSERT_EQ(rules.size(), 5u);
  EXPECT_EQ(rules[4], (std::vector<std::string>{"-t", "nat", "POSTROUTING", "-s", "100.96.0.0/24", "-o", "eth0", "-j",
                                                "MASQUERADE"}));

  boost::asio::io_context io;
  // These settings come from a config built with nullptr as the second argument, and creating the
  // forwarder from them fails for lack of a reply writer.
  ForwarderSettings t = connectIPPacketForwarderConfig(Config{}, nullptr, log);
  // use_future lets the result be read after io.run returns on this same thread.
  auto fut = boost::asio::co_spawn(io, newConnectIPPacketForwarder(common::Context::background(), io.get_executor(), t),
                                   boost::asio::use_future);
  io.run();
  auto f = fut.get();
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().message(), "connect-ip packet egress missing reply writer");
}

}  // namespace
}  // namespace masque
