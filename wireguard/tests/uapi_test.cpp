/*
 * Tests of the device's text configuration protocol, first by calling IpcSet, IpcGet and
 * UapiServer::Process directly on a device wired to an in-memory tun and bind, then through a real
 * UDP bind and a Unix socket server. Requests are newline-separated key=value lines, and replies
 * end with an errno line; on the socket, each request and each reply is closed by a blank line.
 * The tests check that a failing set applies nothing, and that get prints what set stored in a
 * fixed order. They also check how peer keys edit peers and allowed IPs, and how the socket server
 * copes with idle, oversized and departing clients.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include "mem_net.h"
#include "test_util.h"
#include "wireguard/device.h"
#include "wireguard/uapi_socket.h"

namespace wireguard {
namespace {

class UapiTest : public ::testing::Test {
 protected:
  test::MemNet net_;
  std::shared_ptr<test::MemTun> tun_ = std::make_shared<test::MemTun>();
  std::shared_ptr<test::MemBind> bind_ = std::make_shared<test::MemBind>(net_, "192.0.2.9");
  // The timer thread is off, and the tun and bind are MemTun and MemBind on net_, so each test
  // drives the device only through its own calls.
  Device dev_{tun_, bind_, Logger{}, DeviceOptions{.timer_thread = false}};
  const std::string k1_ = test::ToHex(PublicKeyOf(GeneratePrivateKey()));
  const std::string k2_ = test::ToHex(PublicKeyOf(GeneratePrivateKey()));
};

TEST_F(UapiTest, InvalidInputYieldsErrnoAndChangesNothing) {
  std::string pk = "public_key=" + k1_ + "\n";
  struct Case {
    std::string text;
    int code;
  } cases[] = {
      {"no_equals_sign\n", EPROTO},
      {"private_key=abc\n", EINVAL},
      {"private_key=" + std::string(64, 'g') + "\n", EINVAL},
      {"listen_port=65536\n", EINVAL},
      {"listen_port=-1\n", EINVAL},
      {"fwmark=0x10\n", EINVAL},
      {"replace_peers=false\n", EINVAL},
      {"bogus=1\n", EINVAL},
      {"public_key=" + k1_.substr(1) + "\n", EINVAL},
      {pk + "endpoint=1.2.3.4\n", EINVAL},
      {pk + "endpoint=[::1:51820\n", EINVAL},
      {pk + "endpoint=1.2.3.4:70000\n", EINVAL},
      {pk + "allowed_ip=10.0.0.0/33\n", EINVAL},
      {pk + "allowed_ip=10.0.0.1/24/1\n", EINVAL},
      {pk + "persistent_keepalive_interval=65536\n", EINVAL},
      {pk + "protocol_version=2\n", EINVAL},
      {pk + "remove=yes\n", EINVAL},
      {pk + "listen_port=1\n", EINVAL},  // device key inside a peer section
      {pk + "allowed_ip=10.0.0.1/32\nbogus=1\n", EINVAL},
  };
  // Every case goes to the same device and must fail with its own code: EPROTO for the line with
  // no equals sign, EINVAL for all the others.
  for (const auto& c : cases) {
    IpcError e = dev_.IpcSet(c.text);
    EXPECT_EQ(e.code, c.code) << c.text;
    // The device still prints only errno=0, so nothing of a failing request was kept, not even the
    // peer it named or the valid allowed_ip line before bogus=1 in the last case.
    EXPECT_EQ(dev_.IpcGet(), "errno=0\n") << "nothing applied for " << c.text;
  }
}

TEST_F(UapiTest, SetThenGetRoundTrip) {
  Key priv = GeneratePrivateKey();
  std::string psk = test::ToHex(GeneratePrivateKey());
  // The leading set=1 and the trailing blank line are both accepted, and replace_peers comes
  // before the first public_key, which starts a peer section.
  ASSERT_FALSE(dev_.IpcSet("set=1\nprivate_key=" + test::ToHex(priv) +
                           "\nlisten_port=51999\nfwmark=7\nreplace_peers=true\n"
                           "public_key=" + k1_ + "\npreshared_key=" + psk +
                           "\nendpoint=[fd00::1]:51820\npersistent_keepalive_interval=25\n"
                           "protocol_version=1\nallowed_ip=10.1.2.3/24\nallowed_ip=fd00::/64\n"
                           "public_key=" + k2_ + "\nendpoint=192.0.2.1:5\n\n"));
  std::string get = dev_.IpcGet();
  std::string want = "private_key=" + test::ToHex(priv) + "\nlisten_port=51999\nfwmark=7\n" +
                     "public_key=" + k1_ + "\npreshared_key=" + psk +
                     "\nprotocol_version=1\nendpoint=[fd00::1]:51820\n"
                     "last_handshake_time_sec=0\nlast_handshake_time_nsec=0\ntx_bytes=0\n"
                     "rx_bytes=0\npersistent_keepalive_interval=25\nallowed_ip=10.1.2.0/24\n"
                     "allowed_ip=fd00::/64\npublic_key=" + k2_ + "\npreshared_key=" +
                     std::string(64, '0') + "\nprotocol_version=1\nendpoint=192.0.2.1:5\n"
                     "last_handshake_time_sec=0\nlast_handshake_time_nsec=0\ntx_bytes=0\n"
                     "rx_bytes=0\npersistent_keepalive_interval=0\nerrno=0\n";
  EXPECT_EQ(get, want);
}

TEST_F(UapiTest, PeerEditingSemantics) {
  auto has = [&](const std::string& s) { return dev_.IpcGet().find(s) != std::string::npos; };
  ASSERT_FALSE(dev_.IpcSet("public_key=" + k1_ + "\nallowed_ip=10.0.0.1/32\n"));
  // update_only does not create peers, but edits existing ones.
  ASSERT_FALSE(dev_.IpcSet("public_key=" + k2_ + "\nupdate_only=true\nallowed_ip=10.0.0.2/32\n"));
  // k2 did not exist, so the update_only request above succeeded but created nothing.
  EXPECT_FALSE(has(k2_));
  ASSERT_FALSE(dev_.IpcSet("public_key=" + k1_ + "\nupdate_only=true\nallowed_ip=10.0.0.3/32\n"));
  // On an existing peer, update_only adds the new allowed IP beside the old one.
  EXPECT_TRUE(has("allowed_ip=10.0.0.1/32") && has("allowed_ip=10.0.0.3/32"));
  // An allowed IP moves to the peer that claims it last.
  ASSERT_FALSE(dev_.IpcSet("public_key=" + k2_ + "\nallowed_ip=10.0.0.3/32\n"));
  std::string get = dev_.IpcGet();
  EXPECT_GT(get.find("allowed_ip=10.0.0.3/32"), get.find("public_key=" + k2_));
  ASSERT_FALSE(dev_.IpcSet("public_key=" + k1_ + "\nreplace_allowed_ips=true\nallowed_ip=10.5.0.0/16\n"));
  EXPECT_FALSE(has("allowed_ip=10.0.0.1/32"));
  EXPECT_TRUE(has("allowed_ip=10.5.0.0/16"));
  ASSERT_FALSE(dev_.IpcSet("public_key=" + k1_ + "\nremove=true\n"));
  EXPECT_FALSE(has(k1_));
  // Removing a peer drops its allowed IPs with it.
  EXPECT_FALSE(has("10.5.0.0/16"));
  ASSERT_FALSE(dev_.IpcSet("public_key=" + k1_ + "\nallowed_ip=10.0.0.1/32\n"));
  ASSERT_FALSE(dev_.IpcSet("replace_peers=true\npublic_key=" + k1_ + "\n"));
  EXPECT_TRUE(has(k1_));
  EXPECT_FALSE(has(k2_));
  EXPECT_FALSE(has("allowed_ip")) << "a replaced peer starts empty";
  // A peer with our own public key is ignored; setting our key to a peer's removes it.
  Key priv = GeneratePrivateKey();
  std::string own = test::ToHex(PublicKeyOf(priv));
  // The device key and a peer with the matching public key arrive in one request, and that peer
  // must not appear.
  ASSERT_FALSE(dev_.IpcSet("private_key=" + test::ToHex(priv) + "\npublic_key=" + own + "\n"));
  EXPECT_FALSE(has("public_key=" + own));
  // Zero private key clears it.
  ASSERT_FALSE(dev_.IpcSet("private_key=" + std::string(64, '0') + "\n"));
  // Sixty-four zeros leave the device without a private key, so get omits the line.
  EXPECT_FALSE(has("private_key="));
}

TEST_F(UapiTest, SocketProtocolFraming) {
  std::string buf = "get=1\n\nset=1\npublic_key=" + k1_ + "\n\nset=1\nbogus=2\n\nget=1\n";
  // Process answers each request that ends in a blank line and erases it from buf: get, good set,
  // bad set give errno=0, errno=0, errno=22 (EINVAL).
  std::string out = UapiServer::Process(dev_, buf);
  EXPECT_EQ(out, "errno=0\n\nerrno=0\n\nerrno=22\n\n");
  // The last get has no blank line yet, so it stays in buf until a later call completes it.
  EXPECT_EQ(buf, "get=1\n") << "incomplete request waits for more input";
  buf += "\n";
  out = UapiServer::Process(dev_, buf);
  EXPECT_NE(out.find("public_key=" + k1_), std::string::npos);
  EXPECT_TRUE(out.ends_with("errno=0\n\n"));
  buf = "frobnicate=1\n\n";
  EXPECT_EQ(UapiServer::Process(dev_, buf), "errno=22\n\n");
}

}  // namespace
}  // namespace wireguard

namespace wireguard {
namespace {

// A listen port that is taken is refused with EADDRINUSE and the device keeps its old one.
TEST(UapiStdBind, PortInUseKeepsPreviousPort) {
  auto tun = std::make_shared<test::MemTun>();
  std::shared_ptr<Bind> bind = CreateStdBind();
  Device dev(tun, bind, Logger{}, DeviceOptions{.timer_thread = false});
  std::shared_ptr<Bind> other = CreateStdBind();
  // Opened with 0, the other bind reports in taken->port the port it holds, which the device then
  // asks for.
  auto taken = other->Open(0);
  ASSERT_TRUE(taken);
  // Up opens the device's own bind, giving it a nonzero port to keep.
  ASSERT_FALSE(dev.Up());
  uint16_t before = dev.ListenPort();
  ASSERT_NE(before, 0);
  IpcError e = dev.IpcSet("listen_port=" + std::to_string(taken->port) + "\n");
  // The set fails with EADDRINUSE, and both ListenPort and get still report the old port.
  EXPECT_EQ(e.code, EADDRINUSE);
  EXPECT_EQ(dev.ListenPort(), before);
  EXPECT_NE(dev.IpcGet().find("listen_port=" + std::to_string(before) + "\n"), std::string::npos);
  other->Close();
  dev.Close();
}

}  // namespace
}  // namespace wireguard

namespace wireguard {
namespace {

// The UAPI socket over a real Unix socket in a private directory.
class UapiSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/wg-uapi-test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    // mkdtemp creates a fresh directory, so each test's socket path is its own.
    dir_ = tmpl;
  }
  void TearDown() override {
    ::unlink((dir_ + "/wgt0.sock").c_str());
    ::rmdir(dir_.c_str());
  }
  std::string Path() const { return dir_ + "/wgt0.sock"; }

  UniqueFd Connect() const {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, Path().c_str());
    // A failed connect yields an empty UniqueFd, which callers test as false.
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return UniqueFd();
    return fd;
  }
  // Sends a get and reads the reply up to its blank line (empty on failure or timeout).
  std::string Get() const {
    UniqueFd fd = Connect();
    if (!fd) return "";
    // The receive timeout turns a server that never replies into a failed recv, and Get then
    // returns empty.
    timeval tv{5, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (::send(fd.get(), "get=1\n\n", 7, MSG_NOSIGNAL) != 7) return "";
    std::string out;
    char buf[4096];
    while (!out.ends_with("\n\n")) {
      ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
      if (n <= 0) return "";
      out.append(buf, size_t(n));
    }
    return out;
  }
  // True once the server closed fd (EOF or reset), waiting at most ms.
  static bool ClosedByServer(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return false;
    char c;
    // Poll reports readable for EOF and for data alike. The one-byte recv tells them apart: 0 or
    // -1 means the server closed, and a received byte means the connection is still open.
    return ::recv(fd, &c, 1, MSG_DONTWAIT) <= 0;
  }
  static size_t ThreadCount() {
    size_t n = 0;
    // Each entry under /proc/self/task is one thread of this process.
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
  }

  std::string dir_;
  test::MemNet net_;
  Device dev_{std::make_shared<test::MemTun>(), std::make_shared<test::MemBind>(net_, "192.0.2.9"),
              Logger{}, DeviceOptions{.timer_thread = false}};
};

// Idle connections cost no threads, do not block others, and are closed after the timeout.
TEST_F(UapiSocketTest, IdleConnectionsShareOneThreadAndTimeOut) {
  // Idle connections are closed after 500 ms, and up to 256 may be open at once.
  auto srv = UapiServer::Listen(dev_, "wgt0", dir_,
                                {.idle_timeout = std::chrono::milliseconds(500),
                                 .max_connections = 256});
  ASSERT_TRUE(srv) << srv.error().message();
  ASSERT_TRUE(Get().ends_with("errno=0\n\n"));
  size_t threads = ThreadCount();
  std::vector<UniqueFd> idle;
  for (int i = 0; i < 200; ++i) {
    idle.push_back(Connect());
    ASSERT_TRUE(idle.back()) << i;
  }
  EXPECT_TRUE(Get().ends_with("errno=0\n\n")) << "a get is answered beside 200 idle clients";
  // With 200 connections open, the count is unchanged, so they add no threads.
  EXPECT_EQ(ThreadCount(), threads);
  // Every idle connection must be closed by the server within ten seconds, far beyond the 500 ms
  // timeout.
  for (auto& fd : idle) EXPECT_TRUE(ClosedByServer(fd.get(), 10'000));
  EXPECT_TRUE(Get().ends_with("errno=0\n\n"));
}

// Beyond the cap the longest-idle connection makes room; oversized requests and clients
// that leave before reading their reply end only their own connection.
TEST_F(UapiSocketTest, CapsAndMisbehavingClients) {
  auto srv = UapiServer::Listen(dev_, "wgt0", dir_,
                                {.idle_timeout = std::chrono::milliseconds(60'000),
                                 .max_connections = 4,
                                 .max_request_bytes = 4096});
  ASSERT_TRUE(srv);
  std::vector<UniqueFd> idle;
  for (int i = 0; i < 4; ++i) {
    idle.push_back(Connect());
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // distinct deadlines
  }
  // The get is a fifth connection past the cap of four and must still be answered.
  EXPECT_TRUE(Get().ends_with("errno=0\n\n"));
  // idle[0], opened first, has the earliest deadline, so it is the one closed.
  EXPECT_TRUE(ClosedByServer(idle[0].get(), 5000)) << "the oldest idle one made room";

  UniqueFd big = Connect();
  // Eight kilobytes with no blank line exceed the 4096-byte request limit.
  std::string junk = "set=1\n" + std::string(8192, 'x');
  ::send(big.get(), junk.data(), junk.size(), MSG_NOSIGNAL);
  EXPECT_TRUE(ClosedByServer(big.get(), 5000)) << "over the request size limit";

  // Without MSG_NOSIGNAL on the server side, one of these would kill the test process.
  for (int i = 0; i < 20; ++i) {
    // Each client sends a get and is closed at the end of its iteration, possibly before the reply
    // arrives, so the server's writes can meet a closed peer.
    UniqueFd fd = Connect();
    ASSERT_TRUE(fd);
    ::send(fd.get(), "get=1\n\n", 7, MSG_NOSIGNAL);
  }
  // After twenty such clients, the server still answers.
  EXPECT_TRUE(Get().ends_with("errno=0\n\n"));
}

// The socket directory is shared by all network namespaces: a process with the same
// interface name elsewhere may have taken the path over. Closing must leave its socket.
TEST_F(UapiSocketTest, CloseRemovesOnlyItsOwnSocket) {
  auto first = UapiServer::Listen(dev_, "wgt0", dir_);
  ASSERT_TRUE(first);
  // A second server with the same interface name takes over the path.
  auto second = UapiServer::Listen(dev_, "wgt0", dir_);
  ASSERT_TRUE(second);
  // The first server sees that its path now belongs to another socket.
  EXPECT_TRUE((*first)->SocketGone());
  EXPECT_FALSE((*second)->SocketGone());
  (*first)->Close();
  struct stat st;
  // After the first server closes, the path remains and the second server answers on it.
  ASSERT_EQ(::stat(Path().c_str(), &st), 0) << "the second server's socket was removed";
  EXPECT_TRUE(Get().ends_with("errno=0\n\n"));
  (*second)->Close();
  // Closing the server that owns the path removes it.
  EXPECT_NE(::stat(Path().c_str(), &st), 0) << "its own socket goes with it";
}

}  // namespace
}  // namespace wireguard
