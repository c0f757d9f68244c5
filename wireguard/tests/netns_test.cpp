// Interoperability with Debian's wireguard-go and wg(8), in two network namespaces joined
// by a veth pair. Needs root; every namespace and process is removed in TearDown.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Exit status of a shell command, -1 if it could not start or did not exit normally, plus its
// combined stdout and stderr.
struct Result {
  int code;
  std::string out;
};

// Runs cmd through the shell with stderr merged into the capture; the "e" mode opens the pipe
// close-on-exec, so daemons forked later don't inherit it.
Result Sh(const std::string& cmd) {
  std::string full = cmd + " 2>&1";
  FILE* f = popen(full.c_str(), "re");
  if (!f) return {-1, ""};
  std::string out;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), f)) > 0) out.append(buf.data(), n);
  int st = pclose(f);
  // A command killed by a signal yields -1, which every check against 0 treats as failure.
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

// command -v exits 0 only when the tool can be found on PATH.
bool Have(const char* tool) { return Sh(std::string("command -v ") + tool).code == 0; }

// Only the exact value true counts; any other value, such as 1, still lets missing tools skip.
bool InCI() {
  const char* ci = std::getenv("CI");
  return ci && std::string(ci) == "true";
}

// A missing prerequisite skips with its reason, except in CI, where it fails.
#define REQUIRE(cond, why)      \
  do {                          \
    if (!(cond)) {              \
      if (InCI()) FAIL() << why; \
      GTEST_SKIP() << why;      \
    }                           \
  } while (0)

// plain: no vnet header, no UDP offload; workers: AEAD spread over a crypto worker
enum class Impl { kOurs, kOursPlain, kOursWorkers, kWgGo };

// Each test gets two fresh namespaces joined by a veth pair with IPv4 and IPv6 outer addresses,
// plus a fresh key pair per side. Side 0 is A (.1) and side 1 is B (.2).
class NetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE(geteuid() == 0, "needs root");
    REQUIRE(Have("wireguard-go") && Have("wg") && Have("ip"), "wireguard-go, wg or ip missing");
    static int seq = 0;
    // The pid and a per-process counter keep names unique. The tag stays short because interface
    // names are limited to 15 characters: pid 123456 and seq 3 give tag 23456x3 and interface
    // twa23456x3.
    tag_ = std::to_string(getpid() % 100000) + "x" + std::to_string(seq++);
    ns_[0] = "twgA" + tag_;
    ns_[1] = "twgB" + tag_;
    if_[0] = "twa" + tag_;
    if_[1] = "twb" + tag_;
    for (auto& n : ns_) ASSERT_EQ(Sh("ip netns add " + n).code, 0);
    // Set once both namespaces exist, so that TearDown knows to delete them when a later step
    // fails.
    created_ = true;
    ASSERT_EQ(Sh("ip link add tva" + tag_ + " netns " + ns_[0] + " type veth peer name tvb" +
                 tag_ + " netns " + ns_[1]).code, 0);
    ASSERT_EQ(Sh(In(0, "ip addr add 192.168.211.1/24 dev tva" + tag_)).code, 0);
    ASSERT_EQ(Sh(In(1, "ip addr add 192.168.211.2/24 dev tvb" + tag_)).code, 0);
    // nodad makes the IPv6 addresses usable at once, without waiting for duplicate address
    // detection.
    ASSERT_EQ(Sh(In(0, "ip addr add fd00:211::1/64 nodad dev tva" + tag_)).code, 0);
    ASSERT_EQ(Sh(In(1, "ip addr add fd00:211::2/64 nodad dev tvb" + tag_)).code, 0);
    for (int i = 0; i < 2; ++i) {
      ASSERT_EQ(Sh(In(i, "ip link set lo up")).code, 0);
      ASSERT_EQ(Sh(In(i, std::string("ip link set tv") + (i ? "b" : "a") + tag_ + " up")).code, 0);
    }
    for (int i = 0; i < 2; ++i) {
      // Trim drops wg's trailing newline, so the key can be spliced into later command lines.
      key_[i] = Trim(Sh("wg genkey").out);
      pub_[i] = Trim(Sh("echo " + key_[i] + " | wg pubkey").out);
    }
  }

  // Sends SIGTERM to every started process, then polls each one for about 3 s (30 tries of 100 ms)
  // before sending SIGKILL; waitpid also reaps it.
  void TearDown() override {
    for (pid_t p : pids_) kill(p, SIGTERM);
    for (pid_t p : pids_) {
      for (int i = 0; i < 30; ++i) {
        if (waitpid(p, nullptr, WNOHANG) != 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (i == 29) {
          kill(p, SIGKILL);
          waitpid(p, nullptr, 0);
        }
      }
    }
    if (created_) {
      for (int i = 0; i < 2; ++i) {
        // Kills anything still running in the namespace, such as backgrounded python servers,
        // before deleting it, and removes any control socket left for the interface.
        Sh("ip netns pids " + ns_[i] + " | xargs -r kill -9");
        Sh("ip netns del " + ns_[i]);
        Sh("rm -f /var/run/wireguard/" + if_[i] + ".sock");
      }
    }
    // Deletes keys, logs, scripts and outputs recorded by TempFile, Start and the tests.
    for (auto& f : files_) unlink(f.c_str());
  }

  // Trims only trailing newlines and spaces, which is enough for wg and script output.
  static std::string Trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
  }
  std::string In(int side, const std::string& cmd) { return "ip netns exec " + ns_[side] + " " + cmd; }
  // Writes a file that TearDown removes; returns its path.
  std::string TempFile(const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
    files_.push_back(path);
    return path;
  }
  // The last line of a script's output file once it holds its space-separated result
  // (empty after tries * 100 ms).
  std::string ResultLine(const std::string& path, int tries) {
    std::string got;
    for (int i = 0; i < tries; ++i) {
      got = Sh("tail -1 " + path).out;
      // The servers print ready first, which has no space, so polling continues until the
      // space-separated result becomes the last line.
      if (got.find(' ') != std::string::npos) return got;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return got;
  }
  // With empty args this shows the side's interface; Start uses its exit status to tell whether
  // the daemon answers.
  std::string Wg(int side, const std::string& args) {
    return In(side, "wg " + std::string(args.empty() ? "show " + if_[side] : args));
  }

  // Forks a daemon inside the namespace, writing its output to a per-interface log, then waits up
  // to about 5 s (100 tries of 50 ms) for wg show to succeed.
  void Start(int side, Impl impl) {
    std::string log = "/tmp/" + if_[side] + ".log";
    files_.push_back(log);
    pid_t pid = fork();
    if (pid == 0) {
      freopen(log.c_str(), "w", stdout);
      // stderr goes to the same log as stdout.
      dup2(1, 2);
      setenv("LOG_LEVEL", "verbose", 1);
      if (impl == Impl::kOurs)
        execlp("ip", "ip", "netns", "exec", ns_[side].c_str(), TOVEK_WG_BIN, "-f",
               if_[side].c_str(), nullptr);
      else if (impl == Impl::kOursWorkers)
        execlp("ip", "ip", "netns", "exec", ns_[side].c_str(), TOVEK_WG_BIN, "-f",
               "--crypto-workers", "1", if_[side].c_str(), nullptr);
      else if (impl == Impl::kOursPlain)
        execlp("ip", "ip", "netns", "exec", ns_[side].c_str(), TOVEK_WG_BIN, "-f",
               "--no-vnet-hdr", "--no-udp-offload", if_[side].c_str(), nullptr);
      else
        execlp("ip", "ip", "netns", "exec", ns_[side].c_str(), "wireguard-go", "-f",
               if_[side].c_str(), nullptr);
      // Reached only if execlp failed; _exit ends the child without running the parent's exit
      // handlers.
      _exit(127);
    }
    pids_.push_back(pid);
    for (int i = 0; i < 100; ++i) {
      if (Sh(Wg(side, "")).code == 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    FAIL() << "interface " << if_[side] << " did not come up";
  }

  // Configures both sides as peers of each other; tunnel addresses 10.211.0.1/.2.
  void Link(const std::string& psk = "", bool endpoint_on_b = true) {
    std::string pskfile;
    if (!psk.empty()) {
      // wg set reads keys only from files, so the PSK and private keys go to temp files that
      // TearDown removes.
      pskfile = TempFile("/tmp/twg-psk-" + tag_, psk + "\n");
    }
    for (int i = 0; i < 2; ++i) {
      std::string kf = TempFile("/tmp/twg-key-" + tag_ + std::to_string(i), key_[i] + "\n");
      int o = 1 - i;
      std::string cmd = "set " + if_[i] + " private-key " + kf + " listen-port " +
                        std::to_string(port_[i]) + " peer " + pub_[o] + " allowed-ips 10.211.0." +
                        std::to_string(o + 1) + "/32,fd11::" + std::to_string(o + 1) + "/128";
      if (!pskfile.empty()) cmd += " preshared-key " + pskfile;
      // With endpoint_on_b false, B gets no endpoint and must learn A's from A's first handshake.
      if (i == 0 || endpoint_on_b)
        cmd += " endpoint " + OuterAddr(o) + ":" + std::to_string(port_[o]);
      auto r = Sh(Wg(i, cmd));
      ASSERT_EQ(r.code, 0) << r.out;
      ASSERT_EQ(Sh(In(i, "ip addr add 10.211.0." + std::to_string(i + 1) + "/24 dev " + if_[i])).code, 0);
      ASSERT_EQ(Sh(In(i, "ip -6 addr add fd11::" + std::to_string(i + 1) + "/64 nodad dev " + if_[i])).code, 0);
      ASSERT_EQ(Sh(In(i, "ip link set " + if_[i] + " mtu 1420 up")).code, 0);
    }
  }

  // The IPv6 literal is bracketed so that appending :port stays unambiguous.
  std::string OuterAddr(int side) {
    return outer6_ ? "[fd00:211::" + std::to_string(side + 1) + "]"
                   : "192.168.211." + std::to_string(side + 1);
  }

  bool Ping(int from, int count = 3) {
    auto r = Sh(In(from, "ping -c " + std::to_string(count) + " -i 0.2 -W 2 10.211.0." +
                             std::to_string(2 - from)));
    if (r.code != 0) ADD_FAILURE() << r.out << Sh("cat /tmp/" + if_[0] + ".log").out;
    return r.code == 0;
  }

  std::string tag_;
  std::string ns_[2], if_[2], key_[2], pub_[2];
  int port_[2] = {51901, 51902};
  bool created_ = false;
  bool outer6_ = false;  // tunnel over the IPv6 addresses of the veth pair
  std::vector<pid_t> pids_;
  std::vector<std::string> files_;
};

// a and b are the implementations for sides 0 and 1; initiator is the side that pings first, so
// its handshake happens first.
struct Combo {
  Impl a, b;
  bool psk;
  int initiator;
  bool outer6 = false;
};

TEST_F(NetnsTest, PingBothWaysAcrossImplementationsAndInitiators) {
  Combo combos[] = {
      {Impl::kOurs, Impl::kWgGo, false, 0}, {Impl::kOurs, Impl::kWgGo, true, 1},
      {Impl::kOursPlain, Impl::kWgGo, true, 0}, {Impl::kOurs, Impl::kOurs, true, 1},
      {Impl::kOurs, Impl::kWgGo, false, 1, true},
  };
  for (const auto& c : combos) {
    SCOPED_TRACE(std::string(c.b == Impl::kWgGo ? "vs wireguard-go" : "vs ours") +
                 (c.psk ? " psk" : "") + " initiator " + std::to_string(c.initiator) +
                 (c.outer6 ? " over IPv6" : ""));
    // Each combo rebuilds the fixture: TearDown removes the previous daemons and namespaces, and
    // the lists are cleared so a later TearDown doesn't signal reaped pids again. SetUp's counter
    // gives fresh names.
    TearDown();
    pids_.clear();
    files_.clear();
    SetUp();
    // Must be set before Link, which builds endpoints from OuterAddr.
    outer6_ = c.outer6;
    Start(0, c.a);
    Start(1, c.b);
    std::string psk = c.psk ? Trim(Sh("wg genpsk").out) : "";
    Link(psk);
    ASSERT_TRUE(Ping(c.initiator));
    ASSERT_TRUE(Ping(1 - c.initiator));
    auto p6 = Sh(In(0, "ping -6 -c 2 -i 0.2 -W 2 fd11::2"));
    EXPECT_EQ(p6.code, 0) << "IPv6 inside the tunnel: " << p6.out;
    // wg(8) reads both sides: a handshake and traffic in both directions.
    for (int i = 0; i < 2; ++i) {
      auto show = Sh(Wg(i, "show " + if_[i] + " dump")).out;
      // Skips the first dump line, which describes the interface; what follows is the single peer
      // line.
      auto lines = show.substr(show.find('\n') + 1);
      // peer line: pub psk endpoint allowed latest-handshake rx tx keepalive
      std::vector<std::string> f;
      size_t pos = 0;
      // Using <= keeps a final empty field when the text ends in a newline: "a\tb\n" splits into
      // a, b and an empty string.
      while (pos <= lines.size()) {
        size_t t = lines.find_first_of("\t\n", pos);
        if (t == std::string::npos) t = lines.size();
        f.push_back(lines.substr(pos, t - pos));
        pos = t + 1;
      }
      ASSERT_GE(f.size(), 8u) << show;
      EXPECT_EQ(f[0], pub_[1 - i]);
      EXPECT_EQ(f[1], c.psk ? psk : "(none)");
      EXPECT_EQ(f[2], OuterAddr(1 - i) + ":" + std::to_string(port_[1 - i]));
      EXPECT_EQ(f[3], "10.211.0." + std::to_string(2 - i) + "/32,fd11::" + std::to_string(2 - i) + "/128");
      // A field that is not a number makes stoll throw, which gtest reports as a failure.
      EXPECT_GT(std::stoll(f[4]), 0) << "latest handshake";
      EXPECT_GT(std::stoll(f[5]), 0) << "rx";
      EXPECT_GT(std::stoll(f[6]), 0) << "tx";
    }
  }
}

TEST_F(NetnsTest, TcpStreamBothDirections) {
  REQUIRE(Have("iperf3"), "iperf3 missing");
  Start(0, Impl::kOurs);
  Start(1, Impl::kWgGo);
  Link();
  ASSERT_TRUE(Ping(0, 1));
  // iperf3 -s -1 exits after serving one client, so the reverse run starts its own server below.
  pid_t srv = fork();
  if (srv == 0) {
    freopen("/dev/null", "w", stdout);
    execlp("ip", "ip", "netns", "exec", ns_[1].c_str(), "iperf3", "-s", "-1", nullptr);
    _exit(127);
  }
  pids_.push_back(srv);
  // Gives the server time to listen before the client connects.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (const char* dir : {"", " -R"}) {
    SCOPED_TRACE(dir);
    if (*dir) {
      srv = fork();
      if (srv == 0) {
        freopen("/dev/null", "w", stdout);
        execlp("ip", "ip", "netns", "exec", ns_[1].c_str(), "iperf3", "-s", "-1", nullptr);
        _exit(127);
      }
      pids_.push_back(srv);
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    // A fixed amount, however long it takes: speed is the benchmarks' business.
    auto r = Sh(In(0, std::string("timeout 120 iperf3 -c 10.211.0.2 -n 8M -J") + dir +
                          " | grep -A8 '\"sum_received\"' | grep '\"bytes\"'"));
    ASSERT_EQ(r.code, 0) << r.out;
    long long bytes = std::stoll(r.out.substr(r.out.find(':') + 1));
    // iperf3 ends once the sender has handed over its last byte, which TCP
    // allows only as far as the receiver acknowledges; the receiver's count
    // then leaves out what is still in flight.
    EXPECT_GT(bytes, 0) << "nothing arrived";
  }
}

// Bulk data arrives intact through segmentation and coalescing on both ends: a digest of
// what was sent matches a digest of what arrived, in both directions.
TEST_F(NetnsTest, BulkTransferIsIntactThroughOffloads) {
  REQUIRE(Have("python3"), "python3 missing");
  Start(0, Impl::kOurs);
  // Both ends run this implementation, one spreading AEAD over a crypto worker, so offloads are
  // exercised on both ends.
  Start(1, Impl::kOursWorkers);
  Link();
  ASSERT_TRUE(Ping(0, 1));
  const char* server =
      "import socket,hashlib,sys\n"
      "s=socket.socket(socket.AF_INET,socket.SOCK_STREAM)\n"
      "s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
      "s.bind((sys.argv[1],5555)); s.listen(1); print('ready',flush=True)\n"
      "c,_=s.accept(); h=hashlib.sha256(); n=0\n"
      "while True:\n"
      "  b=c.recv(1<<20)\n"
      "  if not b: break\n"
      "  h.update(b); n+=len(b)\n"
      "print(n,h.hexdigest())\n";
  // A seeded generator makes 48 writes of 1 byte to 1 MiB each; the client retries the connection
  // for about 5 s (50 tries of 0.1 s) while the server starts.
  const char* client =
      "import socket,hashlib,random,sys,time\n"
      "r=random.Random(7); h=hashlib.sha256(); n=0\n"
      "for i in range(50):\n"
      "  try: c=socket.create_connection((sys.argv[1],5555)); break\n"
      "  except OSError: time.sleep(0.1)\n"
      "for i in range(48):\n"
      "  b=r.randbytes(r.randint(1,1<<20))\n"
      "  c.sendall(b); h.update(b); n+=len(b)\n"
      "c.close(); print(n,h.hexdigest())\n";
  std::string sf = TempFile("/tmp/twg-srv-" + tag_ + ".py", server);
  std::string cf = TempFile("/tmp/twg-cli-" + tag_ + ".py", client);
  for (int dir = 0; dir < 2; ++dir) {
    SCOPED_TRACE(dir);
    int srv_side = 1 - dir;
    std::string addr = "10.211.0." + std::to_string(srv_side + 1);
    std::string out = "/tmp/twg-srv-out-" + tag_;
    files_.push_back(out);
    // The trailing & backgrounds the server so that Sh returns at once; > truncates the shared
    // output file for each direction.
    ASSERT_EQ(Sh(In(srv_side, "python3 " + sf + " " + addr + " > " + out + " &")).code, 0);
    auto sent = Sh(In(dir, "python3 " + cf + " " + addr));
    ASSERT_EQ(sent.code, 0) << sent.out;
    std::string got = ResultLine(out, 100);
    // Both scripts print the byte count and the SHA-256 hex digest, so equal lines mean the same
    // length and content.
    EXPECT_EQ(Trim(got), Trim(sent.out));
    // The digest alone is 64 characters, so this rules out two empty outputs passing as equal.
    EXPECT_GT(sent.out.size(), 64u);
  }
}

// UDP both ways between wireguard-go and ours: datagrams of one flow that arrive together
// go to our TUN device as one UDP super-packet, and a sender's own UDP segmentation reaches
// us as one. Each datagram carries its sequence number and content derived from it, so the
// receiver sees corruption, reordering and bad checksums (counted by the kernel) apart
// from plain loss, which it only bounds loosely.
TEST_F(NetnsTest, UdpDatagramsIntactThroughSegmentationBothWays) {
  REQUIRE(Have("python3"), "python3 missing");
  Start(0, Impl::kWgGo);
  Start(1, Impl::kOurs);
  Link();
  ASSERT_TRUE(Ping(0, 1));
  // Datagram layout: byte 0 is the flow, bytes 1 to 8 the big-endian sequence number, then a body
  // derived from both. Ten seconds of silence or END ends the run.
  const char* server =
      "import socket,hashlib,sys\n"
      "def body(f,q,n):\n"
      "  d=hashlib.sha256(b'%d-%d'%(f,q)).digest()\n"
      "  return (d*(n//32+1))[:n]\n"
      "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
      "s.setsockopt(socket.SOL_SOCKET,socket.SO_RCVBUF,8<<20)\n"
      "s.bind((sys.argv[1],5556)); s.settimeout(10); print('ready',flush=True)\n"
      "got=bad=disorder=0; last={}\n"
      "while True:\n"
      "  try: b=s.recv(65535)\n"
      "  except socket.timeout: break\n"
      "  if b==b'END': break\n"
      "  f=b[0]; q=int.from_bytes(b[1:9],'big')\n"
      "  if b[9:]!=body(f,q,len(b)-9): bad+=1; continue\n"
      "  if q<=last.get(f,-1): disorder+=1\n"
      "  last[f]=q; got+=1\n"
      "snmp=open('/proc/net/snmp').read().split('\\n')\n"
      "u=[l.split() for l in snmp if l.startswith('Udp:')]\n"
      "csum=u[1][u[0].index('InCsumErrors')]\n"
      "print(got,bad,disorder,csum)\n";
  // Flow 1: bursts of single datagrams, every tenth one short (it ends a run). Flow 2: the
  // sender's own segmentation, 1200-byte segments and a short last one.
  const char* client =
      "import socket,hashlib,sys,time\n"
      "def body(f,q,n):\n"
      "  d=hashlib.sha256(b'%d-%d'%(f,q)).digest()\n"
      "  return (d*(n//32+1))[:n]\n"
      "def dg(f,q,n): return bytes([f])+q.to_bytes(8,'big')+body(f,q,n-9)\n"
      "a=(sys.argv[1],5556)\n"
      "p=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
      "g=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
      "g.setsockopt(17,103,1200)\n"
      "sent=0; q1=q2=0\n"
      "for burst in range(50):\n"
      "  for i in range(30):\n"
      "    p.sendto(dg(1,q1,1200 if q1%10!=9 else 300+q1%7),a); q1+=1; sent+=1\n"
      "  for i in range(2):\n"
      "    buf=b''.join(dg(2,q2+k,1200) for k in range(9))+dg(2,q2+9,500)\n"
      "    g.sendto(buf,a); q2+=10; sent+=10\n"
      "  time.sleep(0.01)\n"
      "for i in range(3): time.sleep(0.2); p.sendto(b'END',a)\n"
      "print(sent)\n";
  // Per burst the client sends 30 flow-1 datagrams and 2 × 10 flow-2 segments, so 50 bursts send
  // 2500. A flow-1 sequence ending in 9 is short: q1 = 9 gives 300 + 2 = 302 bytes.
  std::string sf = TempFile("/tmp/twg-usrv-" + tag_ + ".py", server);
  std::string cf = TempFile("/tmp/twg-ucli-" + tag_ + ".py", client);
  for (int dir = 0; dir < 2; ++dir) {
    SCOPED_TRACE(dir == 0 ? "wireguard-go to ours" : "ours to wireguard-go");
    int srv_side = 1 - dir;
    std::string addr = "10.211.0." + std::to_string(srv_side + 1);
    std::string out = "/tmp/twg-usrv-out-" + tag_ + std::to_string(dir);
    files_.push_back(out);
    auto rx = [&] {
      // Prefixing "0" turns empty output into 0 instead of a stoull exception.
      return std::stoull("0" + Trim(Sh(In(srv_side, "cat /sys/class/net/" + if_[srv_side] +
                                              "/statistics/rx_packets")).out));
    };
    uint64_t rx0 = rx();
    ASSERT_EQ(Sh(In(srv_side, "python3 " + sf + " " + addr + " > " + out + " &")).code, 0);
    // Waits up to about 5 s for the server to print ready before the client sends anything.
    for (int i = 0; i < 50 && Sh("grep -q ready " + out).code != 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto sent = Sh(In(dir, "python3 " + cf + " " + addr));
    ASSERT_EQ(sent.code, 0) << sent.out;
    std::string got = ResultLine(out, 150);
    // bad, disorder and csum start at 1 so that a value left unparsed can't pass as zero.
    unsigned long long n = 0, bad = 1, disorder = 1, csum = 1, total = std::stoull(Trim(sent.out));
    ASSERT_EQ(sscanf(got.c_str(), "%llu %llu %llu %llu", &n, &bad, &disorder, &csum), 4) << got;
    EXPECT_EQ(bad, 0u);
    EXPECT_EQ(disorder, 0u);
    EXPECT_EQ(csum, 0u) << "datagrams with bad checksums";
    // At least 90% must arrive: 2250 of 2500 sent.
    EXPECT_GE(n * 10, total * 9) << n << " of " << total;  // loss only under heavy load
    // Fewer TUN packets than datagrams received means some TUN writes carried several datagrams at
    // once.
    if (srv_side == 1)  // ours writes runs of one flow as one packet
      EXPECT_LT(rx() - rx0, n) << "no UDP super-packets were written";
  }
}

TEST_F(NetnsTest, EndpointFollowsPeerThatChangedPort) {
  Start(0, Impl::kOurs);
  Start(1, Impl::kWgGo);
  Link("", /*endpoint_on_b=*/false);  // B learns A's endpoint from A's handshake
  ASSERT_TRUE(Ping(0));
  // After this, B's packets leave from port 51999 instead of 51902.
  ASSERT_EQ(Sh(Wg(1, "set " + if_[1] + " listen-port 51999")).code, 0);
  ASSERT_TRUE(Ping(1));  // B now sends from 51999; A must answer there
  auto ep = Sh(Wg(0, "show " + if_[0] + " endpoints")).out;
  EXPECT_NE(ep.find("192.168.211.2:51999"), std::string::npos) << ep;
  ASSERT_TRUE(Ping(0));
}

TEST_F(NetnsTest, WgQuickBringsUpAndDownOurInterface) {
  REQUIRE(Have("wg-quick"), "wg-quick missing");
  Start(1, Impl::kWgGo);
  std::string conf = "/tmp/" + if_[0] + ".conf";
  files_.push_back(conf);
  std::ofstream(conf) << "[Interface]\nPrivateKey = " << key_[0]
                      << "\nAddress = 10.211.0.1/24\nListenPort = " << port_[0]
                      << "\n\n[Peer]\nPublicKey = " << pub_[1]
                      << "\nAllowedIPs = 10.211.0.2/32\nEndpoint = 192.168.211.2:" << port_[1]
                      << "\n";
  std::string kf = TempFile("/tmp/twg-key-b" + tag_, key_[1] + "\n");
  ASSERT_EQ(Sh(Wg(1, "set " + if_[1] + " private-key " + kf + " listen-port " +
                     std::to_string(port_[1]) + " peer " + pub_[0] +
                     " allowed-ips 10.211.0.1/32")).code, 0);
  ASSERT_EQ(Sh(In(1, "ip addr add 10.211.0.2/24 dev " + if_[1])).code, 0);
  ASSERT_EQ(Sh(In(1, "ip link set " + if_[1] + " up")).code, 0);
  // wg-quick starts the userspace program named in this variable instead of using a kernel
  // interface.
  std::string env = std::string("WG_QUICK_USERSPACE_IMPLEMENTATION=") + TOVEK_WG_BIN + " ";
  auto up = Sh(In(0, "env " + env + "wg-quick up " + conf));
  ASSERT_EQ(up.code, 0) << up.out;
  EXPECT_TRUE(Ping(0));
  auto down = Sh(In(0, "env " + env + "wg-quick down " + conf));
  EXPECT_EQ(down.code, 0) << down.out;
  // The daemon notices the interface is gone and exits, removing its socket.
  bool gone = false;
  // Polls for about 5 s; the $ anchors the pattern to a command line ending in this interface
  // name, so other daemons don't match.
  for (int i = 0; i < 50 && !gone; ++i) {
    gone = Sh("pgrep -f '" + std::string(TOVEK_WG_BIN) + " " + if_[0] + "$'").code != 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(gone);
}

}  // namespace
