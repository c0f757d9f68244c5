#pragma once
// The agent's userspace WireGuard interface: TUN, the bind stack, the device
// and its peers (through the device's typed operations), the interface
// address and the NAT rules.
//
// Sources by concern: runner.cpp (start, close, device, TUN, bind and relay
// wiring), peers.cpp (peer diff, apply and reads), sysnet.cpp (commands,
// interface address, forwarding, NAT), punch.cpp (STUN bindings, name
// lookups and punch bursts on the WireGuard socket).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/context.h"
#include "common/error.h"
#include "common/queue.h"
#include "stun/stun.h"
#include "wg/binds.h"
#include "wg/derp.h"
#include "wg/dataplane.h"

namespace wireguard {
class Device;
class Tun;
class UapiServer;
struct Logger;
struct ConfigChange;
}  // namespace wireguard

namespace wg {

struct DerpConfig {
  std::string WsEndpoint;
  std::vector<std::string> WsEndpoints;
  std::vector<std::string> QUICEndpoints;
  std::string Token;
  std::string NodeKeyHex;
  // Tried before the backend's QUIC endpoints, on every update.
  std::vector<std::string> ExtraQUICEndpoints;
  bool Debug = false;
  // Where the relay's refusals of the token go; null: the client's own queue.
  std::shared_ptr<DerpAuthQueue> Refusals;
};

struct Peer {
  std::string PublicKey;     // hex or base64
  std::string PresharedKey;  // hex or base64, may be empty
  std::string AllowedIP;     // one prefix such as 10.1.2.3/32
};

struct DumpPeer {
  std::string PublicKey;  // standard base64
  bool PresharedKeySet = false;
  std::optional<std::string> Endpoint;
  std::optional<std::vector<std::string>> AllowedIPs;
  std::optional<int64_t> LatestHandshakeAt;
  std::optional<int64_t> RxBytes;
  std::optional<int64_t> TxBytes;
  std::optional<int64_t> PersistentKeepaliveSeconds;
  bool operator==(const DumpPeer&) const = default;
};

// A peer and where to send it a handshake initiation.
struct HandshakeTarget {
  std::string PublicKey;  // hex or base64
  std::string Endpoint;   // "ip:port" or "[ip6]:port"
  bool operator==(const HandshakeTarget&) const = default;
};

struct HandshakeStarts {
  size_t sent = 0;
  size_t unknownPeer = 0;      // not (or no longer) a peer of the device
  size_t invalidEndpoint = 0;  // the bind does not take the endpoint
  size_t other = 0;            // bad key, device down
};

struct PeerHandshake {
  std::string PeerPublicKey;  // standard base64
  std::chrono::system_clock::time_point LastHandshakeAt;
};

struct STUNBindingResult {
  std::string ip;
  uint16_t port = 0;
  std::string server;
  std::chrono::nanoseconds rtt{0};
};

using TunWriteErrQueue = common::BoundedQueue<common::Error>;

// Runs a system command without a shell under the context, awaited;
// failures read "<cmd> <args>: <cause> (<trimmed output>)". Arguments go by
// reference and are copied before the first await: GCC 12 destroys twice a
// temporary argument built in an awaiting coroutine's frame, so callers
// pass named values.
using CommandRunner = std::function<boost::asio::awaitable<common::Status>(
    const common::Context& ctx, const std::string& cmd, const std::vector<std::string>& args)>;
// How long one ip, sysctl or iptables command may run before it is killed
// (a deadline error): a hung iptables must not stall the route follower.
inline constexpr std::chrono::seconds kCommandTimeLimit{10};
// The runner the agent uses, with kCommandTimeLimit.
boost::asio::awaitable<common::Status> run(const common::Context& ctx, const std::string& cmd,
                                           const std::vector<std::string>& args);
// The same with another time limit.
CommandRunner commandRunnerWithin(std::chrono::nanoseconds limit);

// The device's two log functions, lines on standard output: errors from
// level 1, verbose lines from level 2.
wireguard::Logger newDeviceLogger(const std::string& ifaceName, int level);
// The device's failed-TUN-write callback: puts the error, errno kept, on
// errQueue without waiting (dropped when full).
std::function<void(const std::error_code&)> tunWriteErrorSink(std::shared_ptr<TunWriteErrQueue> errQueue);

struct RunnerConfig {
  std::string ifaceName;
  std::string addressCIDR;  // the interface's address, such as 10.8.0.1/24
  int listenPort = 0;       // 1-65535
  std::string privateKeyFile;
  std::string natOutIface;  // masquerade out of this interface; none when empty
  int mtu = 0;              // 0: the default (1340)
  bool disableVnetHdr = false;
  bool disableUDPOffload = false;
  int logLevel = 0;  // the device's lines: 1 errors, 2 verbose too
  std::optional<DerpConfig> derp;
  CommandRunner commands = run;  // ip, sysctl and iptables
};

class Runner {
 public:
  static common::Result<std::unique_ptr<Runner>> Start(RunnerConfig cfg);
  ~Runner();
  void Close();

  common::Status ApplyPeers(const std::vector<Peer>& peers);
  common::Result<std::vector<DumpPeer>> DumpPeers();
  common::Result<std::vector<PeerHandshake>> PeerHandshakes();
  // Puts back the address, forwarding and NAT rules, awaiting each command
  // on the caller's executor. Callers pass named values (see CommandRunner).
  boost::asio::awaitable<common::Status> EnsureSystemNetworking(common::Context ctx, std::string natOverride);
  // Sends each target peer a handshake initiation now, giving it the target's
  // endpoint when it has none (one it has was learned from the peer since).
  // Does not wait for answers; fails only without a device.
  common::Result<HandshakeStarts> InitiateHandshakes(const std::vector<HandshakeTarget>& targets);

  // The relay credential, token and endpoints as one (see
  // derpClient::SetCredential); fails without a relay client.
  common::Status ApplyRelayCredential(const RelayCredential& c);
  // True when the runner was started with a usable relay configuration.
  bool DERPEnabled() const { return derpC != nullptr; }
  void ForceDerpReconnect();
  // The endpoints the relay client connects to, each as it connects; null
  // without a relay.
  std::shared_ptr<DerpEndpointQueue> DerpEndpointChanges() const;
  // The relay transports' records; none without a relay. Any thread.
  std::optional<RelayStats> RelayState() const;
  // Tests of the relay loops: a relay client on a runner without a device.
  void setDerpClientForTesting(std::shared_ptr<derpClient> c) { derpC = std::move(c); }
  std::shared_ptr<TunWriteErrQueue> TunWriteErrors() const { return tunWriteErr; }

  // Data-plane counters: a copy, each field read on its own.
  ::wg::DataPlaneStats DataPlaneStats() const { return counters->snapshot(); }
  // The notes the binds and the TUN wrapper feed; public so tests and other
  // binds (the relay) can feed them too.
  void noteWireguardInbound() { counters->noteWireguardInbound(); }
  void noteWireguardOutbound(uint64_t packets, uint64_t bytes) { counters->noteWireguardOutbound(packets, bytes); }
  void noteWireguardSendErr(const std::error_code& ec) { counters->noteWireguardSendErr(ec); }
  void noteTunRead(uint64_t packets, uint64_t bytes) { counters->noteTunRead(packets, bytes); }
  void noteWireguardNonIP() { counters->noteWireguardNonIP(); }
  void noteTunWriteOK(uint64_t packets) { counters->noteTunWriteOK(packets); }
  void noteTunWriteErr() { counters->noteTunWriteErr(); }
  const std::shared_ptr<DataPlaneCounters>& dataPlaneCounters() const { return counters; }
  // The device's drop counters by reason name, in reason order (empty
  // without a device).
  std::vector<std::pair<std::string, uint64_t>> DeviceDrops() const;

  // Learns the public mapping of the WireGuard socket from server ("host:port").
  // The request leaves through the outermost bind without waiting for socket
  // room; the answer is awaited on the caller's executor, holding no thread
  // and no lock, until ctx ends or kSTUNAnswerLimit passes. Several bindings
  // may run at once: answers are told apart by transaction id.
  boost::asio::awaitable<common::Result<STUNBindingResult>> STUNBindingAsync(common::Context ctx, std::string server);
  // Probe rounds to the endpoints for duration (<= 0: 3 s), paced by a timer
  // on the caller's executor. Names are looked up with LookupUDP. Each probe
  // leaves through the outermost bind without waiting: one that finds the
  // socket full is counted in PunchProbes and dropped.
  boost::asio::awaitable<common::Status> PunchEndpoints(common::Context ctx, std::vector<std::string> endpoints,
                                                        std::chrono::nanoseconds duration);
  struct PunchProbeStats {
    uint64_t sent = 0;
    uint64_t wouldBlock = 0;  // dropped: the socket's send buffer was full
    uint64_t failed = 0;      // other send errors, ignored as before
  };
  PunchProbeStats PunchProbes() const {
    return {probesSent.load(std::memory_order_relaxed), probesWouldBlock.load(std::memory_order_relaxed),
            probesFailed.load(std::memory_order_relaxed)};
  }

  std::string natOutInterface() const;
  const std::string& interfaceName() const { return ifaceName; }

  // A runner over a given device and bind, without TUN or commands: for tests
  // of the peer and socket operations. The device is the caller's and stays
  // open after Close. The hooks stand in for a device that is slow or refuses
  // a change, which one in memory never is.
  struct TestDevice {
    std::shared_ptr<wireguard::Device> device;  // none: peer operations fail as before Start
    // Runs before each read of the device; an error is returned in its place.
    std::function<common::Status()> beforeRead;
    // Runs with each change before it reaches the device; an error refuses it.
    std::function<common::Status(const wireguard::ConfigChange&)> beforeApply;
  };
  static std::unique_ptr<Runner> forTesting(TestDevice device = {}, std::shared_ptr<wireguard::Bind> outer = nullptr,
                                            std::shared_ptr<STUNQueue> stun = nullptr);

 private:
  Runner() = default;
  std::shared_ptr<wireguard::Device> device() const;
  // The device for a peer operation, after the test hook: "device not started" without one.
  common::Result<std::shared_ptr<wireguard::Device>> deviceForRead();
  common::Status applyChange(const wireguard::ConfigChange& change);

  std::string ifaceName;
  std::string addressCIDR;
  std::string natOutIface;
  mutable std::mutex natMu;  // natOutIface is rewritten by EnsureSystemNetworking
  std::shared_ptr<wireguard::Bind> bind;
  std::shared_ptr<STUNQueue> stunPackets;
  std::shared_ptr<TunWriteErrQueue> tunWriteErr;
  mutable std::mutex devMu;  // Close may race with operations still in flight
  std::shared_ptr<wireguard::Device> dev;
  std::shared_ptr<wireguard::Tun> tunDev;
  std::unique_ptr<wireguard::UapiServer> uapi;  // lets wg(8) show the interface
  std::atomic<uint64_t> probesSent{0}, probesWouldBlock{0}, probesFailed{0};
  std::mutex applyMu;  // one ApplyPeers (read + apply) at a time
  CommandRunner commands;
  std::optional<TestDevice> testDevice;
  std::shared_ptr<derpClient> derpC;  // the relay client, when a relay is configured
  // Shared with the bind callbacks and the TUN wrapper, which may outlive Close.
  std::shared_ptr<DataPlaneCounters> counters = std::make_shared<DataPlaneCounters>();
};

// The longest wait for a STUN answer, whatever the caller's context allows.
inline constexpr std::chrono::seconds kSTUNAnswerLimit{3};
// Name lookups that may be in flight at once in the process, counting those
// whose caller has given up but which Asio's resolver thread still runs.
inline constexpr int kMaxLookupsInFlight = 8;
// "host:port" (IPv6 literals in brackets) to one UDP endpoint, IPv4 first.
// Literals at once; names with Asio's asynchronous resolver on the caller's
// executor. Returns when ctx ends ("lookup HOST: i/o timeout" at its
// deadline), cancelling the lookup left behind; beyond kMaxLookupsInFlight it
// fails at once ("lookup HOST: too many lookups in flight").
boost::asio::awaitable<common::Result<boost::asio::ip::udp::endpoint>> LookupUDP(common::Context ctx,
                                                                                std::string hostPort);
// Lookups started and not yet finished by the resolver.
int LookupsInFlight();

// The pause of a punch burst loop after `elapsed` of `duration`, at most `remaining`.
std::chrono::nanoseconds punchPause(std::chrono::nanoseconds elapsed, std::chrono::nanoseconds remaining,
                                    std::chrono::nanoseconds duration);

}  // namespace wg
