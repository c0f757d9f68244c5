// The status command's plumbing: which address it asks, the fetch from the
// agent's real local API server and handler (plain decimals on the wire
// included), and the heartbeat body's numbers as the backend receives them.
#include "agent/cli.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/serialize.hpp>

#include "agent/httpserver.h"
#include "agent/status.h"
#include "agent/statusview.h"
#include "backend/tests/fixture.h"
#include "common/fd.h"
#include "common/json.h"
#include "networkhealth/monitor.h"
#include "wg/keys.h"
#include "wg/tests/mem_device.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A number written with an exponent anywhere in a JSON text ("2.5E1", "1e-07").
const std::regex kExponentNumber(R"([:\[,]\s*-?[0-9]+(\.[0-9]+)?[eE][+-]?[0-9]+)");

TEST(CLI, ListenAddressToURL) {
  struct Case {
    const char* listen;
    const char* url;
  };
  for (auto [listen, url] : std::vector<Case>{{"127.0.0.1:51822", "http://127.0.0.1:51822"},
                                              {"0.0.0.0:9000", "http://127.0.0.1:9000"},
                                              {":9000", "http://127.0.0.1:9000"},
                                              {"[::]:9000", "http://[::1]:9000"},
                                              {"[fd00::1]:51822", "http://[fd00::1]:51822"},
                                              {" 10.97.0.1:51822 ", "http://10.97.0.1:51822"}})
    EXPECT_EQ(agent::cli::baseURLForListenAddr(listen), url) << listen;
}

TEST(CLI, APIURLOverride) {
  struct Case {
    const char* in;
    const char* want;  // nullptr: refused
  };
  for (auto [in, want] : std::vector<Case>{{"http://127.0.0.1:51822", "http://127.0.0.1:51822"},
                                           {"HTTP://127.0.0.1:51822/", "http://127.0.0.1:51822"},
                                           {"127.0.0.1:51822", "http://127.0.0.1:51822"},
                                           {"http://[::1]:7/agent/status", "http://[::1]:7/agent/status"},
                                           {"http://localhost", "http://localhost:80"},
                                           {"https://127.0.0.1:51822", nullptr},
                                           {"http://", nullptr},
                                           {"http://:80", nullptr},
                                           {"http://h:99999", nullptr},
                                           {"http://h:x", nullptr}}) {
    auto got = agent::cli::normalizeAPIURL(in);
    if (want) {
      ASSERT_TRUE(got) << in << ": " << got.error().message();
      EXPECT_EQ(*got, want) << in;
    } else {
      // The streamed *got is only evaluated when the expectation fails, that is, when got holds a
      // value.
      EXPECT_FALSE(got) << in << " gave " << *got;
    }
  }
}

// LISTEN_ADDR comes from the environment, or from the env file when the
// environment has no DEVICE_ID; DEVICE_ID itself is never needed.
class StatusTarget : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the directory name keeps test processes that run at the same time apart.
    dir = std::filesystem::temp_directory_path() / ("tovek-cli-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // Both variables are cleared first because statusTarget reads the real process environment.
    clear();
  }
  void TearDown() override {
    clear();
    std::filesystem::remove_all(dir);
  }
  void clear() {
    ::unsetenv("DEVICE_ID");
    ::unsetenv("LISTEN_ADDR");
  }
  std::string envFile(const std::string& text) {
    auto p = dir / "device-agent.env";
    // The temporary stream is flushed and closed at the end of this statement, before the path is
    // handed out.
    std::ofstream(p) << text;
    return p.string();
  }
  std::filesystem::path dir;
};

TEST_F(StatusTarget, EnvironmentThenEnvFileThenDefault) {
  auto file = envFile("# local API on every address\nexport LISTEN_ADDR=0.0.0.0:6001\n");
  auto t = agent::cli::statusTarget(file);
  EXPECT_EQ(t.baseURL, "http://127.0.0.1:6001");
  EXPECT_FALSE(t.envFileError);

  clear();
  ::setenv("LISTEN_ADDR", "127.0.0.2:6002", 1);
  EXPECT_EQ(agent::cli::statusTarget(file).baseURL, "http://127.0.0.1:6001") << "file wins without DEVICE_ID";

  clear();
  ::setenv("DEVICE_ID", "dev-1", 1);
  ::setenv("LISTEN_ADDR", "127.0.0.2:6002", 1);
  EXPECT_EQ(agent::cli::statusTarget(file).baseURL, "http://127.0.0.2:6002") << "the file is not read";
  ::unsetenv("LISTEN_ADDR");
  // With DEVICE_ID set and no LISTEN_ADDR, the file is still skipped, so the default port 51822 is
  // used rather than the file's 6001.
  EXPECT_EQ(agent::cli::statusTarget(file).baseURL, "http://127.0.0.1:51822");

  clear();
  // A path that does not exist falls back to the default and reports no error; passing the
  // directory itself below makes the path unreadable as a file.
  auto missing = agent::cli::statusTarget((dir / "absent.env").string());
  EXPECT_EQ(missing.baseURL, "http://127.0.0.1:51822");
  EXPECT_FALSE(missing.envFileError);

  // Unreadable: the default, and the reason for the caller to show.
  auto unreadable = agent::cli::statusTarget(dir.string());
  EXPECT_EQ(unreadable.baseURL, "http://127.0.0.1:51822");
  EXPECT_TRUE(unreadable.envFileError);
}

// The agent's own local API server and /status handler on loopback, on an
// I/O thread of their own.
class LiveAPI : public ::testing::Test {
 protected:
  void SetUp() override {
    st.cfg.DeviceID = "dev-cli";
    st.cfg.EnableUserspaceWG = true;
    st.cfg.WGInterface = "tovek0";
    st.cfg.WGAddressCIDR = "10.180.0.1/24";
    st.cfg.WGListenPort = 51820;
    st.startedAt = std::chrono::system_clock::now() - 2h;
    st.uptimeSeconds = 7200;
    st.wgPublicKey = "YWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWE=";
    // Values that a generic printer writes with an exponent (2.5E1, 1E2).
    st.status.networkHealth = [] {
      networkhealth::Snapshot s;
      s.ProbeIntervalSeconds = 10;
      s.Targets = {"192.0.2.1"};
      s.ActiveTarget = "192.0.2.1";
      // Six probes with no reply in the 1m window later produce the rendered network health
      // warning; the 5m loss of 100/3 has no short decimal form.
      s.Windows["1m"] = {.Sent = 6, .Received = 0, .PacketLossPercent = 100.0, .RTTAvgMS = {}, .RTTMinMS = {}, .RTTMaxMS = {}};
      s.Windows["5m"] = {.Sent = 30, .Received = 20, .PacketLossPercent = 100.0 / 3, .RTTAvgMS = 25.0,
                         .RTTMinMS = 0.5, .RTTMaxMS = 25.5};
      return networkhealth::toJSON(s);
    };
    // A real device whose peers made real handshakes 20 s and 10 min ago;
    // the older one is reached through the relay since.
    const auto now = std::chrono::system_clock::now();
    const auto C = wg::testdev::publicKey('c'), B = wg::testdev::publicKey('b');
    // Peers C and B get tunnel addresses .2 and .3; the handshakes that follow set their endpoints
    // and their handshake ages.
    ASSERT_TRUE(mem.runner->ApplyPeers({{wg::rawKeyToHex(C), "", "10.180.0.2/32"}, {wg::rawKeyToHex(B), "", "10.180.0.3/32"}}));
    ASSERT_TRUE(mem.handshake(wg::testdev::privateKey('c'), "192.0.2.10", 51821, now - 20s));
    ASSERT_TRUE(mem.handshake(wg::testdev::privateKey('b'), "192.0.2.11", 51822, now - 600s));
    // Peer B's endpoint is then replaced, with update_only set, by a relay address built from 64
    // 'b' characters, which the rendered view shows shortened.
    ASSERT_FALSE(mem.dev->Apply({.peers = {{.public_key = B, .update_only = true, .endpoint = "derp:" + std::string(64, 'b')}}}));
    peerB = *wg::hexKeyToBase64(wg::rawKeyToHex(B));
    agent::StatusSources src;
    src.st = &st;
    src.runner = mem.runner.get();
    // The time sync answer is fixed to true.
    src.timeSync = []() -> asio::awaitable<common::Result<bool>> { co_return true; };
    router.handle("/status", agent::statusHandler(src));
    server = std::make_unique<agent::HttpServer>(
        io.get_executor(), [this](const agent::HttpRequest& r) { return router.dispatch(r); },
        agent::localAPIServerOptions());
    // Port 0 lets the kernel pick a free port, and localPort() reads it back for the URL.
    ASSERT_TRUE(server->listen("127.0.0.1:0"));
    base = "http://127.0.0.1:" + std::to_string(server->localPort());
    // serve runs detached on io, and its result is ignored.
    asio::co_spawn(io, [this]() -> asio::awaitable<void> { (void)co_await server->serve(); }, asio::detached);
    // io.run() keeps this thread busy until TearDown stops the context.
    thread = std::thread([this] { io.run(); });
  }
  void TearDown() override {
    // Shutdown runs on the io thread with a 100 ms limit; its completion handler stops the context
    // whatever the outcome, which lets io.run() return so that join can finish.
    asio::co_spawn(io, server->shutdown(100ms), [this](std::exception_ptr) { io.stop(); });
    thread.join();
  }

  agent::AgentState st;
  wg::testdev::MemDevice mem;
  std::string peerB;  // base64
  asio::io_context io{1};
  agent::Router router;
  std::unique_ptr<agent::HttpServer> server;
  std::thread thread;
  std::string base;
};

TEST_F(LiveAPI, FetchesTheDocumentWithPlainDecimalsAndRendersIt) {
  auto body = agent::cli::fetchStatus(base, 5s);
  ASSERT_TRUE(body) << body.error().message();
  // 100.0 and 25.0 must arrive as 100 and 25, and 100/3 as 33.333333333333336, the shortest
  // decimal that reads back as the same double.
  EXPECT_FALSE(std::regex_search(*body, kExponentNumber)) << *body;
  for (const char* plain : {"\"packet_loss_percent\":100}", "\"rtt_avg_ms\":25,", "\"rtt_max_ms\":25.5}",
                            "\"rtt_min_ms\":0.5,", "\"packet_loss_percent\":33.333333333333336,"})
    EXPECT_NE(body->find(plain), std::string::npos) << plain << " in " << *body;

  auto doc = common::parseJSON(*body);
  ASSERT_TRUE(doc);
  std::string out = agent::renderStatus(*doc);
  // Peer C shows its direct endpoint. Peer B shows its relay endpoint cut to eight characters plus
  // "..", the word relay, and a handshake age of 10m, which comes from the 600 s set up earlier.
  EXPECT_NE(out.find("10.180.0.2/32  192.0.2.10:51821"), std::string::npos) << out;
  EXPECT_TRUE(std::regex_search(out, std::regex(R"(10\.180\.0\.3/32 +derp:bbbbbbbb\.\. +relay +10m)"))) << out;
  // The warning names peer B by the first eight characters of its base64 key.
  EXPECT_NE(out.find("! peer 10.180.0.3/32 (" + peerB.substr(0, 8) + "..): no handshake for 10m"), std::string::npos)
      << out;
  // This warning comes from the 1m window, which has six probes sent and none received.
  EXPECT_NE(out.find("! network health: no ping replies in the last 1m"), std::string::npos) << out;
}

TEST_F(LiveAPI, FailuresAreErrorsNamingTheirCause) {
  // A path the API does not serve.
  auto missing = agent::cli::fetchStatus(base + "/nope", 5s);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("HTTP 404"), std::string::npos) << missing.error().message();

  // Nothing listening: the port of a socket bound and closed again.
  uint16_t freePort = 0;
  {
    // The socket is bound but never listening, and UniqueFd closes it at the end of the block, so
    // a connect to that port is refused.
    common::UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&a), &len);
    // getsockname reports the port the kernel chose for port 0.
    freePort = ntohs(a.sin_port);
  }
  auto refused = agent::cli::fetchStatus("http://127.0.0.1:" + std::to_string(freePort), 5s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().sysErrno(), ECONNREFUSED) << refused.error().message();

  // Listening but never answering (connections wait in the backlog): the
  // time limit ends the wait.
  common::UniqueFd silent(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(silent.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The kernel completes connections into the backlog without accept, so the TCP connect succeeds
  // and only the response never comes.
  ASSERT_EQ(::listen(silent.get(), 4), 0);
  socklen_t len = sizeof a;
  ::getsockname(silent.get(), reinterpret_cast<sockaddr*>(&a), &len);
  // A 300 ms limit keeps the test short; the error must be a deadline rather than a refusal.
  auto slow = agent::cli::fetchStatus("http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)), 300ms);
  ASSERT_FALSE(slow);
  EXPECT_TRUE(slow.error().isDeadline()) << slow.error().message();
}

// The heartbeat body as the backend receives it: the same numbers in plain form.
class HeartbeatBody : public backend::testing::BackendFixture {};

// The fixture's client posts a real heartbeat to the fixture's server, which records each request
// it receives.
TEST_F(HeartbeatBody, NetworkHealthNumbersArePlainDecimals) {
  networkhealth::Snapshot s;
  s.ProbeIntervalSeconds = 10;
  s.Targets = {"192.0.2.1"};
  s.Windows["1m"] = {.Sent = 4, .Received = 4, .PacketLossPercent = 0, .RTTAvgMS = 25.0, .RTTMinMS = 0.001,
                     .RTTMaxMS = 1250.5};
  s.Windows["5m"] = {.Sent = 8, .Received = 0, .PacketLossPercent = 100.0, .RTTAvgMS = {}, .RTTMinMS = {}, .RTTMaxMS = {}};
  // The 25 among the arguments is expected back as "uptime_seconds":25 in the body.
  auto resp = backend::testing::sync(client->PostHeartbeat(ctx, "192.168.1.20", "host", "", "0.4.15", "abcdef12",
                                                           {}, 25, networkhealth::toJSON(s)));
  ASSERT_TRUE(resp) << resp.error().message();
  std::string body;
  // If more than one heartbeat was recorded, the last body is the one checked.
  for (const auto& r : server->requests())
    if (r.target == "/heartbeat") body = r.body;
  ASSERT_FALSE(body.empty());
  EXPECT_FALSE(std::regex_search(body, kExponentNumber)) << body;
  for (const char* plain : {"\"rtt_avg_ms\":25,", "\"rtt_min_ms\":0.001,", "\"rtt_max_ms\":1250.5}",
                            "\"packet_loss_percent\":100}", "\"uptime_seconds\":25"})
    EXPECT_NE(body.find(plain), std::string::npos) << plain << " in " << body;
}

TEST(CLI, ExponentPatternCatchesTheGenericPrinter) {
  // The pattern used above must see what boost::json::serialize writes for
  // the same section.
  networkhealth::Snapshot s;
  s.Windows["1m"] = {.Sent = 4, .Received = 4, .PacketLossPercent = 0, .RTTAvgMS = 25.0, .RTTMinMS = {},
                     .RTTMaxMS = {}};
  std::string generic = boost::json::serialize(networkhealth::toJSON(s));
  // boost::json::serialize writes 25.0 as 2.5E1, which shows the pattern does catch a generic
  // printer's output, while common::toJSON of the same value must not match it.
  EXPECT_NE(generic.find("2.5E1"), std::string::npos) << generic;
  EXPECT_TRUE(std::regex_search(generic, kExponentNumber)) << generic;
  EXPECT_FALSE(std::regex_search(common::toJSON(networkhealth::toJSON(s)), kExponentNumber));
  EXPECT_TRUE(std::regex_search(std::string(R"({"rtt_avg_ms":2.5E1})"), kExponentNumber));
  EXPECT_TRUE(std::regex_search(std::string(R"([1E2])"), kExponentNumber));
  // Exponent-like text inside a string value does not match, because the pattern needs ':', '[' or
  // ',' before the number.
  EXPECT_FALSE(std::regex_search(std::string(R"({"commit":"5e10abcd","rtt":25.5})"), kExponentNumber));
}

}  // namespace
