#include <gtest/gtest.h>

#include <cerrno>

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
  for (const auto& c : cases) {
    IpcError e = dev_.IpcSet(c.text);
    EXPECT_EQ(e.code, c.code) << c.text;
    EXPECT_EQ(dev_.IpcGet(), "errno=0\n") << "nothing applied for " << c.text;
  }
}

TEST_F(UapiTest, SetThenGetRoundTrip) {
  Key priv = GeneratePrivateKey();
  std::string psk = test::ToHex(GeneratePrivateKey());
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
  EXPECT_FALSE(has(k2_));
  ASSERT_FALSE(dev_.IpcSet("public_key=" + k1_ + "\nupdate_only=true\nallowed_ip=10.0.0.3/32\n"));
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
  EXPECT_FALSE(has("10.5.0.0/16"));
  ASSERT_FALSE(dev_.IpcSet("public_key=" + k1_ + "\nallowed_ip=10.0.0.1/32\n"));
  ASSERT_FALSE(dev_.IpcSet("replace_peers=true\npublic_key=" + k1_ + "\n"));
  EXPECT_TRUE(has(k1_));
  EXPECT_FALSE(has(k2_));
  EXPECT_FALSE(has("allowed_ip")) << "a replaced peer starts empty";
  // A peer with our own public key is ignored; setting our key to a peer's removes it.
  Key priv = GeneratePrivateKey();
  std::string own = test::ToHex(PublicKeyOf(priv));
  ASSERT_FALSE(dev_.IpcSet("private_key=" + test::ToHex(priv) + "\npublic_key=" + own + "\n"));
  EXPECT_FALSE(has("public_key=" + own));
  // Zero private key clears it.
  ASSERT_FALSE(dev_.IpcSet("private_key=" + std::string(64, '0') + "\n"));
  EXPECT_FALSE(has("private_key="));
}

TEST_F(UapiTest, SocketProtocolFraming) {
  std::string buf = "get=1\n\nset=1\npublic_key=" + k1_ + "\n\nset=1\nbogus=2\n\nget=1\n";
  std::string out = UapiServer::Process(dev_, buf);
  EXPECT_EQ(out, "errno=0\n\nerrno=0\n\nerrno=22\n\n");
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
  auto taken = other->Open(0);
  ASSERT_TRUE(taken);
  ASSERT_FALSE(dev.Up());
  uint16_t before = dev.ListenPort();
  ASSERT_NE(before, 0);
  IpcError e = dev.IpcSet("listen_port=" + std::to_string(taken->port) + "\n");
  EXPECT_EQ(e.code, EADDRINUSE);
  EXPECT_EQ(dev.ListenPort(), before);
  EXPECT_NE(dev.IpcGet().find("listen_port=" + std::to_string(before) + "\n"), std::string::npos);
  other->Close();
  dev.Close();
}

}  // namespace
}  // namespace wireguard
