// Carrier registration against the test relay (in a network namespace this
// process creates for itself) and the kernel interface commands. The kernel
// WireGuard interface type is missing on these machines, so the commands
// are recorded by a stand-in runner, except "wg genkey" and "wg pubkey",
// which run for real.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>
#include <boost/asio/steady_timer.hpp>
#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include "carrier/carrier.h"
#include "carrier/tests/recorder.h"
#include "common/command.h"
#include "common/files.h"
#include "common/strings.h"
#include "common/testing.h"
#include "net/https.h"
#include "testbackend/relaytoken.h"
#include "testrelay/testrelay.h"

using namespace carrier;
namespace json = boost::json;

namespace {

template <class T>
T sync(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  std::optional<T> out;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
    if (e) std::rethrow_exception(e);
    out.emplace(std::move(v));
  });
  io.run();
  return std::move(*out);
}

json::object good() {
  return json::object{{"ok", true},
                      {"address_cidr", "100.96.0.2/32"},
                      {"carrier_cidr", "100.96.0.0/24"},
                      {"relay_public_key", "HIgo9xNzJMWLKASShiTqIybxZ0U3wGLiUeJ1PKf8ykw="},
                      {"relay_endpoint", "192.0.2.1:51900"},
                      {"mtu", 1380},
                      {"expires_at", "2030-01-02T03:04:05Z"},
                      {"peer_ready", false}};
}

}  // namespace

TEST(CarrierURL, DerivedFromTheRelayEndpoint) {
  EXPECT_EQ(*RegistrationURL("wss://192.0.2.10:8443/derp/x?token=t#frag"), "https://192.0.2.10:8443/carrier/register");
  EXPECT_EQ(*RegistrationURL(" ws://relay.example/derp "), "http://relay.example/carrier/register");
  EXPECT_EQ(*RegistrationURL("WSS://u@relay.example/derp"), "https://u@relay.example/carrier/register");
  EXPECT_EQ(RegistrationURL("https://relay.example/derp").error().message(),
            "relay WebSocket endpoint must use ws or wss");
}

TEST(CarrierResponse, Validation) {
  struct Case {
    const char* name;
    std::function<void(json::object&)> edit;
    const char* err;  // nullptr: accepted
  } cases[] = {
      {"good", [](json::object&) {}, nullptr},
      {"mtu 1280", [](json::object& o) { o["mtu"] = 1280; }, nullptr},
      {"mtu 1420", [](json::object& o) { o["mtu"] = 1420; }, nullptr},
      {"mtu 1279", [](json::object& o) { o["mtu"] = 1279; }, "carrier response has invalid MTU"},
      {"mtu 1421", [](json::object& o) { o["mtu"] = 1421; }, "carrier response has invalid MTU"},
      {"no address", [](json::object& o) { o["address_cidr"] = " "; }, "carrier response is missing addresses"},
      {"bad address", [](json::object& o) { o["address_cidr"] = "100.96.0.2"; },
       "carrier response has invalid node address"},
      {"bad network", [](json::object& o) { o["carrier_cidr"] = "x/24"; }, "carrier response has invalid network"},
      {"bad key", [](json::object& o) { o["relay_public_key"] = "abc"; }, "carrier response has invalid relay key"},
      {"bad endpoint", [](json::object& o) { o["relay_endpoint"] = "nohostport"; },
       "carrier response has invalid relay endpoint"},
      {"bad expiry", [](json::object& o) { o["expires_at"] = "tomorrow"; }, "carrier response has invalid expiry"},
      {"peer not ready, no address", [](json::object& o) { o["peer_address"] = ""; }, nullptr},
      {"peer ready, bad address",
       [](json::object& o) {
         o["peer_ready"] = true;
         o["peer_address"] = "peer.example";
         o["peer_inner_listen_port"] = 51820;
       },
       "carrier response has invalid peer"},
      {"peer ready, port 0",
       [](json::object& o) {
         o["peer_ready"] = true;
         o["peer_address"] = "100.96.0.3";
         o["peer_inner_listen_port"] = 0;
       },
       "carrier response has invalid peer"},
  };
  for (const auto& c : cases) {
    auto o = good();
    c.edit(o);
    auto r = validateResponse(o);
    if (!c.err) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), c.err) << c.name;
    }
  }
}

TEST(CarrierState, ZeroStateStillWritesExpiryAndPeerReady) {
  EXPECT_EQ(json::serialize(toJSON(State{})), R"({"expires_at":"0001-01-01T00:00:00Z","peer_ready":false})");
}

namespace {

using Recorder = carrier::testing::CommandRecorder;

class CarrierRelay : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for its network namespace";
    if (!common::runCommand(common::Context::background(), "wg", {"--version"}).output.size()) GTEST_SKIP() << "wg missing";
    testrelay::Options o;
    o.secret = "carrier-secret";
    o.carrierRelayEndpoint = "192.0.2.1:51900";
    auto r = testrelay::Server::start(o);
    ASSERT_TRUE(r) << r.error().message();
    relay = std::move(*r);
    ::setenv("SSL_CERT_FILE", relay->caFile().c_str(), 1);
    char tmpl[] = "/tmp/tovek-carrier-XXXXXX";
    dir = ::mkdtemp(tmpl);
    token = testbackend::mintRelayToken("carrier-secret", std::string(64, 'a'), 4102444800);
  }
  void TearDown() override {
    if (relay) relay->stop();
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
  std::unique_ptr<testrelay::Server> relay;
  std::string dir, token;
};

}  // namespace

TEST_F(CarrierRelay, RegistersOnceBuildsTheInterfaceAndRebuildsOnlyOnChange) {
  Recorder rec;
  ManagerConfig cfg{"tvkcar0", dir + "/keys/carrier.key", "", 51820, nullptr};
  auto m = Manager::newManager(cfg, rec.runner());
  ASSERT_TRUE(m) << m.error().message();
  std::string ws = relay->wsURLs()[0];
  auto s = sync((*m)->Ensure(common::Context::background(), ws, token, ""));
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->AddressCIDR, "100.96.0.2/32");
  // The key file: created with mode 0600 in a 0700 directory, one line.
  struct stat kst{}, dst{};
  ASSERT_EQ(::stat(cfg.PrivateKeyFile.c_str(), &kst), 0);
  ASSERT_EQ(::stat((dir + "/keys").c_str(), &dst), 0);
  EXPECT_EQ(kst.st_mode & 0777, 0600u);
  EXPECT_EQ(dst.st_mode & 0777, 0700u);
  auto calls = rec.take();
  ASSERT_EQ(calls.size(), 6u);
  EXPECT_EQ(calls[0], "ip link delete tvkcar0");
  EXPECT_EQ(calls[1], "ip link add dev tvkcar0 type wireguard");
  EXPECT_EQ(calls[2].substr(0, 33), "wg set tvkcar0 private-key /dev/s");
  EXPECT_NE(calls[2].find("endpoint 192.0.2.1:51900 allowed-ips 100.96.0.0/24 persistent-keepalive 25 <key on stdin>"),
            std::string::npos);
  EXPECT_EQ(calls[3], "ip address add 100.96.0.2/32 dev tvkcar0");
  EXPECT_EQ(calls[4], "ip link set mtu 1380 up dev tvkcar0");
  EXPECT_EQ(calls[5], "ip route replace 100.96.0.0/24 dev tvkcar0");
  // The same answer again: registered, the interface untouched.
  ASSERT_TRUE(sync((*m)->Ensure(common::Context::background(), ws, token, "")));
  EXPECT_TRUE(rec.take().empty());
  EXPECT_EQ(relay->stats().registrations, 2u);
  // A changed address rebuilds it.
  relay->setCarrierAddress("100.96.0.9/32");
  auto changed = sync((*m)->Ensure(common::Context::background(), ws, token, ""));
  ASSERT_TRUE(changed);
  calls = rec.take();
  ASSERT_EQ(calls.size(), 6u);
  EXPECT_EQ(calls[3], "ip address add 100.96.0.9/32 dev tvkcar0");
  EXPECT_EQ((*m)->state().AddressCIDR, "100.96.0.9/32");
  // A refused token changes nothing.
  auto refused = sync((*m)->Ensure(common::Context::background(), ws, "r1.bad", ""));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(common::ErrorKind::Unauthorized));
  EXPECT_NE(refused.error().message().find("carrier registration returned HTTP 401: invalid relay token"),
            std::string::npos);
  EXPECT_EQ((*m)->state().AddressCIDR, "100.96.0.9/32");
  ASSERT_TRUE((*m)->Cleanup());
  EXPECT_EQ(rec.take(), (std::vector<std::string>{"ip link delete tvkcar0"}));
  EXPECT_EQ((*m)->state().AddressCIDR, "");
}

// A hung ip(8) (one stuck on the kernel's rtnl lock, say) stood in for by a
// script named "ip" first in the search path that sleeps. The real runner
// with a short time limit kills it; the step fails with a deadline error and
// the event loop keeps serving a timer while the script is alive.
TEST_F(CarrierRelay, HungIpFailsWithDeadlineWhileTheLoopRuns) {
  std::string shimDir = dir + "/bin";
  std::filesystem::create_directories(shimDir);
  common::test::HungCommandShim ip(shimDir, "ip");

  ManagerConfig cfg{"tvkcar0", dir + "/keys/carrier.key", "", 51820, nullptr};
  auto m = Manager::newManager(cfg, execCommandRunnerWithin(std::chrono::milliseconds(300)));
  ASSERT_TRUE(m) << m.error().message();

  boost::asio::io_context io;
  std::optional<common::Result<State>> result;
  boost::asio::co_spawn(io, (*m)->Ensure(common::Context::background(), relay->wsURLs()[0], token, ""),
                        [&](std::exception_ptr, common::Result<State> r) { result = std::move(r); });
  int ticksWhileIpHung = common::test::runCountingTicks(
      io, [&] { return result.has_value(); }, [&] { return ip.latestAlive(); });

  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(*result);
  EXPECT_TRUE(result->error().isDeadline()) << result->error().message();
  EXPECT_TRUE(common::hasPrefix(result->error().message(), "ip link add dev tvkcar0 type wireguard: signal: killed"))
      << result->error().message();
  EXPECT_GT(ticksWhileIpHung, 0) << "the loop was blocked while ip hung";
  EXPECT_FALSE(ip.latestAlive());
  EXPECT_EQ((*m)->state().AddressCIDR, "");
}

// The outer key file, through Ensure (which makes the key before it looks at
// the relay endpoint, so an empty endpoint stops it right after). "wg" runs
// for real; the stdin given to "wg pubkey" is kept to see which key was used.
class CarrierKeyFile : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) {
      if (const char* ci = std::getenv("CI"); ci && std::string_view(ci) == "true") FAIL() << "needs root";
      GTEST_SKIP() << "needs root (read-only mount in a mount namespace, runs as part of the netns binary)";
    }
    char tmpl[] = "/tmp/tovek-carrier-key-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    if (!root.empty()) std::filesystem::remove_all(root, ec);
  }
  commandRunner runner() {
    return [this](const common::Context& ctx, const std::string& in, const std::string& prog,
                  const std::vector<std::string>& args) { return observe(this, ctx, in, prog, args); };
  }
  static boost::asio::awaitable<common::Result<std::string>> observe(CarrierKeyFile* self, common::Context ctx,
                                                                     std::string in, std::string prog,
                                                                     std::vector<std::string> args) {
    if (prog == "wg" && !args.empty() && args[0] == "genkey") ++self->genkeys;
    if (prog == "wg" && !args.empty() && args[0] == "pubkey") self->pubkeyInput = in;
    co_return co_await execCommandRunner(ctx, in, prog, args);
  }
  static common::Result<std::string> genkey() {
    const std::string none, wg = "wg";
    const std::vector<std::string> args{"genkey"};
    return sync(execCommandRunner(common::Context::background(), none, wg, args));
  }
  common::Status ensureKey(const std::string& keyFile) {
    auto m = Manager::newManager(ManagerConfig{"tvkcar0", keyFile, "", 51820, nullptr}, runner());
    if (!m) return common::fail(m.error());
    auto s = sync((*m)->Ensure(common::Context::background(), "", "t", ""));
    // The empty endpoint's refusal comes after the key step passed.
    if (!s && s.error().message() == RegistrationURL("").error().message()) return {};
    return common::fail(s ? common::Error("registered with an empty endpoint") : s.error());
  }
  static unsigned modeOf(const std::string& path) {
    struct stat sb{};
    if (::stat(path.c_str(), &sb) != 0) return ~0u;
    return sb.st_mode & 07777;
  }
  std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> out;
    for (auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  // A child process's exit code (the child runs fn and exits with its value).
  static int inChild(const std::function<int()>& fn) {
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(fn());
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
  }
  std::string root;
  int genkeys = 0;
  std::string pubkeyInput;
};

// New key file: 0600, one whole line, the key that "wg pubkey" was given. The
// directory's mode is set only where the agent made the directory.
TEST_F(CarrierKeyFile, CreatedWhole0600AndDirectoryModeOnlyWhenMadeHere) {
  struct Case {
    const char* name;
    int existingMode;  // -1: the directory does not exist yet
    unsigned wantDirMode;
  } cases[] = {
      {"new nested directory", -1, 0700},
      {"existing 0755 directory (as /etc/tovek)", 0755, 0755},
      {"existing 0711 directory", 0711, 0711},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(root + "/etc");
    const std::string dir = root + "/etc/tovek";
    if (c.existingMode >= 0) {
      std::filesystem::create_directories(dir);
      ASSERT_EQ(::chmod(dir.c_str(), c.existingMode), 0);
    }
    genkeys = 0;
    pubkeyInput.clear();
    auto st = ensureKey(dir + "/carrier.key");
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(modeOf(dir), c.wantDirMode);
    EXPECT_EQ(modeOf(dir + "/carrier.key"), 0600u);
    auto key = common::readFile(dir + "/carrier.key");
    ASSERT_TRUE(key);
    EXPECT_EQ(key->size(), 45u);  // 44 base64 characters and a line feed
    EXPECT_EQ(key->back(), '\n');
    EXPECT_EQ(*key, pubkeyInput);
    EXPECT_EQ(genkeys, 1);
    EXPECT_EQ(entries(dir), std::vector<std::string>{"carrier.key"});  // no temporary left
  }
}

// A key file already there is the device's carrier identity: kept byte for
// byte (only its mode tightened), never regenerated.
TEST_F(CarrierKeyFile, ExistingKeyFileIsKept) {
  const std::string dir = root + "/keys", file = dir + "/carrier.key";
  auto gen = genkey();
  ASSERT_TRUE(gen);
  std::filesystem::create_directories(dir);
  ASSERT_TRUE(common::writeFileAtomic(file, *gen, 0644, false));
  ASSERT_TRUE(ensureKey(file));
  EXPECT_EQ(genkeys, 0);
  EXPECT_EQ(*common::readFile(file), *gen);
  EXPECT_EQ(pubkeyInput, *gen);
  EXPECT_EQ(modeOf(file), 0600u);
}

// A write that stops part way (here the file size limit: the first write()
// is short, the next fails) must not leave a torn key that every later start
// reads and fails on: no key file and no temporary remain, and the next start
// makes a whole key.
TEST_F(CarrierKeyFile, InterruptedWriteLeavesNoTornKey) {
  const std::string dir = root + "/keys", file = dir + "/carrier.key";
  int rc = inChild([&] {
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim{10, 10};
    if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) return 3;
    auto st = ensureKey(file);
    return st ? 0 : (st.error().sysErrno() == EFBIG ? 1 : 2);
  });
  ASSERT_EQ(rc, 1);
  EXPECT_TRUE(entries(dir).empty());
  ASSERT_TRUE(ensureKey(file));
  auto key = common::readFile(file);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->size(), 45u);
  EXPECT_EQ(entries(dir), std::vector<std::string>{"carrier.key"});
}

// A key directory on a read-only file system (a read-only bind mount in a
// mount namespace of the child's own): no key yet gives the write's error and
// creates nothing; a key already there is used as it is.
TEST_F(CarrierKeyFile, ReadOnlyDirectory) {
  const std::string empty = root + "/empty", held = root + "/held";
  std::filesystem::create_directories(empty);
  std::filesystem::create_directories(held);
  auto gen = genkey();
  ASSERT_TRUE(gen);
  ASSERT_TRUE(common::writeFileAtomic(held + "/carrier.key", *gen, 0600, false));
  int rc = inChild([&] {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 10;
    for (const auto& d : {empty, held})
      if (::mount(d.c_str(), d.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
          ::mount(nullptr, d.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
        return 11;
    auto none = ensureKey(empty + "/carrier.key");
    if (none) return 1;
    if (none.error().sysErrno() != EROFS) return 2;
    if (none.error().message().find("write carrier key") != 0) return 3;
    pubkeyInput.clear();
    if (auto st = ensureKey(held + "/carrier.key"); !st) return 4;
    if (pubkeyInput != *gen) return 5;
    return 0;
  });
  ASSERT_EQ(rc, 0);
  EXPECT_TRUE(entries(empty).empty());
  EXPECT_EQ(*common::readFile(held + "/carrier.key"), *gen);
  EXPECT_EQ(entries(held), std::vector<std::string>{"carrier.key"});
}

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (!common::test::enterPrivateNetnsAsRoot()) return 1;
  return RUN_ALL_TESTS();
}
