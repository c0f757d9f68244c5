// The peer endpoint store: hostile and stale files, what is kept, the writer
// loop, and priming a real device (on in-memory TUN and UDP).
#include "agent/endpointstore.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <map>
#include <mutex>

#include "common/asio.h"
#include "common/files.h"
#include "common/log.h"
#include "fake_device.h"
#include "tests/wgsocket.h"
#include "wg/keys.h"
#include "wireguard/messages.h"

using namespace agent;
using namespace std::chrono_literals;
using agent::testdev::MemDevice;
using wg::HandshakeTarget;
namespace asio = boost::asio;

namespace {

// Builds a 64-character hex key from one repeated character; a non-hex character such as 'g' makes
// it an invalid key.
std::string hexKey(char c) { return std::string(64, c); }
// Gives the same key in base64, so tests can mix both notations for one peer.
std::string b64Key(char c) { return *wg::hexKeyToBase64(hexKey(c)); }

// Builds one peer entry of the store's JSON. Key and endpoint are pasted in unescaped, which lets
// cases inject malformed text.
std::string entry(const std::string& key, const std::string& ep) {
  return R"({"public_key":")" + key + R"(","endpoint":")" + ep + R"("})";
}
// Wraps entries in the version 1 envelope, comma-joined, with no trailing newline.
std::string file(const std::vector<std::string>& entries) {
  std::string out = R"({"version":1,"peers":[)";
  for (size_t i = 0; i < entries.size(); ++i) out += (i ? "," : "") + entries[i];
  return out + "]}";
}

// mkdtemp replaces the XXXXXX in place, which is why the template lives in a mutable string. The
// whole tree is removed when the test ends, passed or failed.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::string t = (std::filesystem::temp_directory_path() / "tovek-epstore-XXXXXX").string();
    path = ::mkdtemp(t.data());
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};


}  // namespace

// Every file below goes through the parser and the applied-set filter with
// the applied peers a, b and c: what survives is what the device would be
// asked to initiate to.
TEST(EndpointStore, HostileAndStaleFilesYieldOnlyValidTargetsOfAppliedPeers) {
  // The applied list mixes notations (a and c as hex, b as base64), and targets come back as hex
  // keys. Z, key f, is not applied.
  const std::string A = b64Key('a'), B = b64Key('b'), Z = b64Key('f');
  const std::vector<std::string> applied = {hexKey('a'), B, hexKey('c')};
  std::string huge = file({entry(A, "192.0.2.1:51820")});
  // The padding goes in just before the final brace, so the JSON stays valid but grows past
  // kEndpointStoreMaxBytes, and the size alone makes the file unusable.
  huge.insert(huge.size() - 1, R"(,"pad":")" + std::string(kEndpointStoreMaxBytes, 'x') + "\"");
  struct Case {
    std::string name;
    std::string text;
    bool usable;
    std::vector<HandshakeTarget> want;
    // dropped counts single entries rejected inside a file that is otherwise usable; firstDropped
    // holds the first of them and is printed on a mismatch.
    size_t dropped = 0;
  } cases[] = {
      {"empty", "", false, {}},
      {"truncated", file({entry(A, "192.0.2.1:51820")}).substr(0, 40), false, {}},
      {"trailing garbage", file({entry(A, "192.0.2.1:51820")}) + "x", false, {}},
      {"huge", huge, false, {}},
      {"not an object", "[]", false, {}},
      {"no version", R"({"peers":[]})", false, {}},
      {"unknown version", R"({"version":2,"peers":[]})", false, {}},
      {"version as text", R"({"version":"1","peers":[]})", false, {}},
      {"peers not an array", R"({"version":1,"peers":{}})", false, {}},
      {"good", file({entry(A, "192.0.2.1:51820"), entry(B, "198.51.100.7:4500")}), true,
       {{hexKey('a'), "192.0.2.1:51820"}, {hexKey('b'), "198.51.100.7:4500"}}},
      {"unknown fields are tolerated",
       R"({"version":1,"saved":"x","peers":[{"public_key":")" + A + R"(","endpoint":"192.0.2.1:1","x":[]}]})", true,
       {{hexKey('a'), "192.0.2.1:1"}}},
      {"unknown peers dropped", file({entry(Z, "192.0.2.9:1"), entry(A, "192.0.2.1:1")}), true,
       {{hexKey('a'), "192.0.2.1:1"}}},
      {"wrong types",
       file({R"("x")", "3", R"({"public_key":5,"endpoint":"192.0.2.1:1"})",
             R"({"public_key":")" + A + R"(","endpoint":["192.0.2.1:1"]})", R"({"endpoint":"192.0.2.1:1"})",
             entry(B, "192.0.2.2:2")}),
       true, {{hexKey('b'), "192.0.2.2:2"}}, 5},
      {"bad keys",
       file({entry("", "192.0.2.1:1"), entry("AAAA", "192.0.2.1:1"), entry(std::string(64, 'g'), "192.0.2.1:1"),
             entry(A + "=", "192.0.2.1:1"), entry(hexKey('c'), "192.0.2.3:3")}),
       true, {{hexKey('c'), "192.0.2.3:3"}}, 4},
      {"duplicate peer: the first stands (hex and base64 are the same key)",
       file({entry(hexKey('a'), "192.0.2.1:1"), entry(A, "192.0.2.99:99")}), true, {{hexKey('a'), "192.0.2.1:1"}}, 1},
      {"bad endpoints",
       file({entry(A, "peer.example:51820"), entry(A, "192.0.2.1"), entry(A, "192.0.2.1:0"), entry(A, "192.0.2.1:65536"),
             entry(A, "192.0.2.1:+5"), entry(A, "192.0.2.1: 5"), entry(A, "192.0.2.1:0005x"), entry(A, "0.0.0.0:1"),
             entry(A, "224.0.0.5:1"), entry(A, "255.255.255.255:1"), entry(A, "[ff02::1]:1"), entry(A, "[::]:1"),
             entry(A, "[fe80::1%eth0]:1"), entry(A, "2001:db8::1:51820"), entry(A, "[192.0.2.1]:1"),
             entry(A, "192.0.2.1:51820\\n"), entry(A, ""), entry(B, "192.0.2.2:2")}),
       true, {{hexKey('b'), "192.0.2.2:2"}}, 17},
      {"IPv6, canonical; mapped IPv4 as IPv4",
       file({entry(A, "[2001:DB8:0::1]:51820"), entry(B, "[::ffff:192.0.2.2]:7")}), true,
       {{hexKey('a'), "[2001:db8::1]:51820"}, {hexKey('b'), "192.0.2.2:7"}}},
      {"relay endpoints are no handshake target",
       file({entry(A, "derp:" + hexKey('9')), entry(B, "DERP:" + hexKey('9'))}), true, {}, 2},
  };
  // Unusable files come back as errors and are skipped. Usable ones report how many entries were
  // dropped, then pass through handshakeTargets. In the wrong-types case five of six entries fail
  // (a string, a number, a numeric key, an endpoint array, a missing key); in bad-keys four of
  // five fail. All seventeen bad endpoints for a are dropped and only b's survives, and the two
  // relay endpoints also count as drops.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parseEndpointStore(c.text);
    ASSERT_EQ(parsed.has_value(), c.usable) << (parsed ? "" : parsed.error().message());
    if (!parsed) continue;
    EXPECT_EQ(parsed->dropped, c.dropped) << parsed->firstDropped;
    EXPECT_EQ(handshakeTargets(parsed->entries, applied), c.want);
  }
}

// handshakeTargets follows the applied list's order, c before a, not the stored order. A key
// applied twice in two notations yields one target. A text that is not a key, or a key with no
// stored entry (9), yields none, and an empty applied list yields nothing.
TEST(EndpointStore, TargetsFollowTheAppliedSetAndNeverExceedIt) {
  std::vector<HandshakeTarget> stored;
  for (char c : std::string("abcdef")) stored.push_back({hexKey(c), "192.0.2.1:1"});
  // Applied in its own order, once per peer whatever the notation.
  auto t = handshakeTargets(stored, {b64Key('c'), hexKey('a'), hexKey('c'), "not a key", hexKey('9')});
  EXPECT_EQ(t, (std::vector<HandshakeTarget>{{hexKey('c'), "192.0.2.1:1"}, {hexKey('a'), "192.0.2.1:1"}}));
  EXPECT_TRUE(handshakeTargets(stored, {}).empty());
}

TEST(EndpointStore, KeepsHandshakeEndpointsAndCarriesTheRestForPeersStillThere) {
  auto dp = [](char c, std::optional<std::string> ep, int64_t hs) {
    wg::DumpPeer p;
    p.PublicKey = b64Key(c);
    p.Endpoint = std::move(ep);
    // A zero hs leaves LatestHandshakeAt unset, which is how a peer without a handshake appears.
    if (hs) p.LatestHandshakeAt = hs;
    return p;
  };
  std::vector<wg::DumpPeer> dump = {
      dp('d', "192.0.2.4:4", 1700000000),           // handshake: its endpoint, newer than the carried one
      dp('a', "[2001:db8::1]:1", 1700000000),       // handshake over IPv6
      dp('b', "derp:" + hexKey('9'), 1700000000),  // relayed: not kept
      dp('c', std::nullopt, 0),                     // no handshake yet: carried entry
      dp('e', "192.0.2.5:5", 0),                    // endpoint without handshake, nothing carried: not kept
  };
  std::vector<HandshakeTarget> carried = {
      {hexKey('d'), "192.0.2.99:99"}, {hexKey('c'), "192.0.2.3:3"}, {hexKey('f'), "192.0.2.6:6"}};
  EXPECT_EQ(endpointsToKeep(dump, carried),
            (std::vector<HandshakeTarget>{
                {hexKey('a'), "[2001:db8::1]:1"}, {hexKey('c'), "192.0.2.3:3"}, {hexKey('d'), "192.0.2.4:4"}}));
  // What is written parses back to the same entries.
  auto round = parseEndpointStore(endpointStoreText(endpointsToKeep(dump, carried)));
  ASSERT_TRUE(round);
  EXPECT_EQ(round->entries, endpointsToKeep(dump, carried));
}

// The writer against a real device, its passes driven by the sleep hook:
// one atomic replace (a rename into place, never a write to the file itself)
// per pass at most, only when the kept endpoints changed, passes spaced by
// `every`.
TEST(EndpointStore, WriterReplacesAtomicallyOnlyOnChangeOncePerPass) {
  // The directory watch counts renames onto the target name separately from in-place writes to it.
  TempDir dir;
  const std::string path = (dir.path / "peer-endpoints.json").string();
  int ino = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(ino, 0);
  ASSERT_GE(::inotify_add_watch(ino, dir.path.c_str(), IN_MOVED_TO | IN_MODIFY | IN_CLOSE_WRITE), 0);

  // A real device whose peer made a real handshake from 192.0.2.49:1 and
  // was then given 192.0.2.1:1.
  MemDevice device;
  const wireguard::Key A = agent::testdev::publicKey('a');
  const std::string hexA = wg::rawKeyToHex(A), b64A = *wg::hexKeyToBase64(hexA);
  ASSERT_TRUE(device.runner->ApplyPeers({{hexA, "", "10.0.0.2/32"}}));
  auto remote = device.handshake(agent::testdev::privateKey('a'), "192.0.2.49", 1,
                                 std::chrono::system_clock::time_point(1700000000s));
  ASSERT_TRUE(remote);
  auto moveTo = [&](const std::string& ep) {
    // Apply yields a falsy value on success, so moveTo returns true when the update went through.
    return !device.dev->Apply({.peers = {{.public_key = A, .update_only = true, .endpoint = ep}}});
  };
  ASSERT_TRUE(moveTo("192.0.2.1:1"));
  auto runner = device.runner.get();
  std::vector<std::chrono::nanoseconds> sleeps;
  std::vector<std::string> contents;  // the file as each pass left it
  EndpointStoreDeps deps;
  deps.runner = runner;
  deps.path = path;
  deps.every = 5s;
  // The loop calls this hook between passes. It records the requested pause and the file as the
  // last pass left it, then changes the device for the next pass. On the fourth call it returns
  // false, which ends runEndpointStore.
  deps.sleep = [&](common::Context, std::chrono::nanoseconds d) -> asio::awaitable<bool> {
    sleeps.push_back(d);
    contents.push_back(common::readFile(path).value_or(""));
    switch (sleeps.size()) {
      case 1: break;  // nothing changes
      case 2:         // the peer roams several times within one pass
        for (int i = 2; i < 50; ++i) EXPECT_TRUE(moveTo("192.0.2." + std::to_string(i) + ":1"));
        break;
      case 3: {  // only counters move: a keepalive from the peer, at the endpoint it already has
        uint64_t rx = device.peer(A)->rx_bytes;
        EXPECT_FALSE(remote->Apply({.peers = {{.public_key = device.dev->Snapshot().public_key, .persistent_keepalive = 1}}}));
        // Waits up to five seconds for the keepalive to raise rx_bytes, so the traffic has arrived
        // before the next pass reads the device.
        for (int i = 0; i < 500 && device.peer(A)->rx_bytes == rx; ++i) std::this_thread::sleep_for(10ms);
        EXPECT_GT(device.peer(A)->rx_bytes, rx);
        // The endpoint it already had is unchanged, so only counters moved in this pass.
        EXPECT_EQ(device.peer(A)->endpoint, "192.0.2.49:1");
        break;
      }
      default: co_return false;
    }
    co_return true;
  };
  asio::io_context io;
  // Only hexA is passed as applied; once the hook returns false the coroutine ends and io.run
  // returns.
  asio::co_spawn(io, runEndpointStore(common::Context::background(), deps, {hexA}), asio::detached);
  io.run();

  ASSERT_EQ(sleeps.size(), 4u);
  for (auto d : sleeps) EXPECT_EQ(d, 5s);
  auto first = file({entry(b64A, "192.0.2.1:1")}) + "\n";
  auto last = file({entry(b64A, "192.0.2.49:1")}) + "\n";
  EXPECT_EQ(contents, (std::vector<std::string>{first, first, last, last}));
  int moved = 0, writtenInPlace = 0;
  alignas(inotify_event) char buf[8192];
  // Drains the non-blocking inotify queue. Each event record is followed by ev->len bytes of name,
  // so the cursor advances by both.
  for (ssize_t n; (n = ::read(ino, buf, sizeof buf)) > 0;) {
    for (char* p = buf; p < buf + n;) {
      auto* ev = reinterpret_cast<inotify_event*>(p);
      if (ev->len && std::string(ev->name) == "peer-endpoints.json") {
        if (ev->mask & IN_MOVED_TO) ++moved;
        if (ev->mask & (IN_MODIFY | IN_CLOSE_WRITE)) ++writtenInPlace;
      }
      p += sizeof(inotify_event) + ev->len;
    }
  }
  ::close(ino);
  // Two renames happened: the first pass's write and the one after the roam. No write opened the
  // target itself.
  EXPECT_EQ(moved, 2);
  EXPECT_EQ(writtenInPlace, 0);
  size_t files = 0;
  // Only the target remains in the directory, so no temporary file from the replace is left over.
  for (auto& e : std::filesystem::directory_iterator(dir.path)) files += e.is_regular_file();
  EXPECT_EQ(files, 1u) << "no temporary files left behind";
  // The written file is readable and writable by its owner only (0600).
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// A regular file stands where the directory should be, so writes under it fail until the third
// hook call deletes it. The test expects one log line for all the failed passes, and the file
// written under the freed path by the end.
TEST(EndpointStore, WriteFailuresAreLoggedOnceAndRetried) {
  TempDir dir;
  const std::string blocker = (dir.path / "not-a-dir").string();
  ASSERT_TRUE(common::writeFileAtomic(blocker, "x", 0600, false));
  MemDevice device;
  const std::string hexA = wg::rawKeyToHex(agent::testdev::publicKey('a')), b64A = *wg::hexKeyToBase64(hexA);
  ASSERT_TRUE(device.runner->ApplyPeers({{hexA, "", "10.0.0.2/32"}}));
  ASSERT_TRUE(device.handshake(agent::testdev::privateKey('a'), "192.0.2.1", 1,
                               std::chrono::system_clock::time_point(1700000000s)));
  auto runner = device.runner.get();
  agent::testnet::LogCapture logs;
  int passes = 0;
  EndpointStoreDeps deps;
  deps.runner = runner;
  deps.path = blocker + "/peer-endpoints.json";
  // The loop stops at the fifth hook call. The blocker is removed at the third, leaving the later
  // passes free to write.
  deps.sleep = [&](common::Context, std::chrono::nanoseconds) -> asio::awaitable<bool> {
    if (++passes == 3) std::filesystem::remove(blocker);  // the next pass can write
    co_return passes < 5;
  };
  asio::io_context io;
  asio::co_spawn(io, runEndpointStore(common::Context::background(), deps, {hexA}), asio::detached);
  io.run();
  EXPECT_EQ(logs.count("[device-agent] peer endpoints file write failed: "), 1u);
  auto text = common::readFile(deps.path);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, file({entry(b64A, "192.0.2.1:1")}) + "\n");
}

// A real device (in-memory UDP stands in for the socket): the stored
// endpoint of an applied peer gets an initiation; a stored peer the backend
// did not apply gets nothing; a bad entry is dropped with one log line.
TEST(EndpointStore, PrimesHandshakesOfAppliedPeersOnARealDevice) {
  // Up yields a falsy value on success. The file lists applied peer a, unapplied key f, and
  // applied b with an unusable endpoint. After the single priming pass (the hook ends the loop at
  // once), only a's stored endpoint receives an initiation and a takes that endpoint. b keeps
  // none, f is not added, and the bad entry is logged once.
  MemDevice mem;
  ASSERT_FALSE(mem.dev->Up());
  // Where the peers were last reached: two bare UDP sockets on the in-memory net.
  auto there = std::make_shared<wireguard::test::MemBind>(mem.net, "192.0.2.7");
  auto elsewhere = std::make_shared<wireguard::test::MemBind>(mem.net, "192.0.2.8");
  auto thereOpen = there->Open(51901);
  auto elsewhereOpen = elsewhere->Open(51902);
  ASSERT_TRUE(thereOpen && elsewhereOpen);
  std::mutex mu;
  std::map<uint16_t, std::vector<size_t>> seen;  // destination port -> datagram sizes
  // The tap sees datagrams on the in-memory network and records the size of each handshake
  // initiation by destination port. It does so under the same lock the test thread takes to read
  // seen.
  mem.net.SetTap([&](wireguard::test::Datagram& d) {
    std::lock_guard lk(mu);
    if (!d.data.empty() && d.data[0] == wireguard::kMessageInitiation)
      seen[wireguard::test::PortOf(d.to)].push_back(d.data.size());
    return true;
  });
  const std::string A = hexKey('a'), Z = hexKey('f');
  ASSERT_TRUE(mem.runner->ApplyPeers({{A, "", "10.0.0.2/32"}, {hexKey('b'), "", "10.0.0.3/32"}}));

  TempDir dir;
  const std::string path = (dir.path / "peer-endpoints.json").string();
  ASSERT_TRUE(common::writeFileAtomic(
      path, file({entry(b64Key('a'), "192.0.2.7:51901"), entry(Z, "192.0.2.8:51902"), entry(b64Key('b'), "nowhere")}),
      0600, false));
  agent::testnet::LogCapture logs;
  EndpointStoreDeps deps;
  deps.runner = mem.runner.get();
  deps.path = path;
  deps.sleep = [](common::Context, std::chrono::nanoseconds) -> asio::awaitable<bool> { co_return false; };
  asio::io_context io;
  asio::co_spawn(io, runEndpointStore(common::Context::background(), deps, {A, hexKey('b')}), asio::detached);
  io.run();

  // Sending is not tied to io.run returning, so the test polls up to five seconds for the
  // initiation to reach port 51901.
  auto waitSeen = [&] {
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard lk(mu);
        if (!seen[51901].empty()) return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  };
  ASSERT_TRUE(waitSeen());
  {
    std::lock_guard lk(mu);
    // Exactly one datagram, of initiation size, went to a's stored endpoint.
    EXPECT_EQ(seen[51901], std::vector<size_t>{wireguard::kInitiationSize});
    EXPECT_TRUE(seen[51902].empty()) << "a peer the backend did not apply";
  }
  auto dump = mem.runner->DumpPeers();
  ASSERT_TRUE(dump);
  std::map<std::string, std::string> endpoints;
  // Dump keys may come in base64, so each is normalised to hex before lookup.
  for (auto& p : *dump) endpoints[*wg::normalizeKeyToHex(p.PublicKey)] = p.Endpoint.value_or("");
  EXPECT_EQ(endpoints[A], "192.0.2.7:51901");
  EXPECT_EQ(endpoints[hexKey('b')], "");
  EXPECT_EQ(endpoints.count(Z), 0u);
  EXPECT_EQ(logs.count("peer endpoints file"), 1u) << "one line for the dropped entry";
  there->Close();
  elsewhere->Close();
}

// The runner's typed operation over a real device: each target counted by
// outcome; a runner without a device refuses.
TEST(EndpointStore, RunnerInitiateHandshakesCountsEachOutcome) {
  // InitiateHandshakes accepts a base64 key. The four targets (a valid one, a key that is no peer,
  // text that is no key, an endpoint without port) give one count in each of sent, unknownPeer,
  // invalidEndpoint and other. A runner made by forTesting has no device and refuses the call.
  MemDevice mem;
  ASSERT_FALSE(mem.dev->Up());
  ASSERT_TRUE(mem.runner->ApplyPeers({{hexKey('a'), "", "10.0.0.2/32"}, {hexKey('b'), "", "10.0.0.3/32"}}));
  auto r = mem.runner->InitiateHandshakes({{b64Key('a'), "192.0.2.7:51901"},
                                           {hexKey('f'), "192.0.2.7:51901"},  // not a peer
                                           {"not a key", "192.0.2.7:51901"},
                                           {hexKey('b'), "192.0.2.7"}});      // no port
  ASSERT_TRUE(r);
  EXPECT_EQ(r->sent, 1u);
  EXPECT_EQ(r->unknownPeer, 1u);
  EXPECT_EQ(r->invalidEndpoint, 1u);
  EXPECT_EQ(r->other, 1u);
  EXPECT_FALSE(wg::Runner::forTesting()->InitiateHandshakes({{hexKey('a'), "192.0.2.7:51901"}}));
}
