#pragma once
// Pieces shared by the runner's source files.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "common/context.h"
#include "common/error.h"
#include "masque/control.h"
#include "masque/runner.h"
#include "masque/wire.h"
#include "net/http2.h"

namespace masque {

namespace asio = boost::asio;

// The error a stream's clean end is reported with ("EOF", kind EndOfStream).
common::Error eofError();

// A lock for coroutines on one executor: frames of many writers never interleave.
class AsyncMutex {
 public:
  explicit AsyncMutex(asio::any_io_executor ex) : ch_(ex, 1) {}
  Task<void> lock();
  void unlock();

 private:
  asio::experimental::channel<void(boost::system::error_code)> ch_;
};

// Serialises control frames onto the control session's request body.
class ControlFrameWriter {
 public:
  ControlFrameWriter(asio::any_io_executor ex, net::Http2Stream* stream) : mu_(ex), stream_(stream) {}
  Task<common::Status> WriteFrame(Context ctx, const ControlFrame& f);
  // Returns once every frame whose write began before it has been written.
  Task<void> barrier();

 private:
  AsyncMutex mu_;
  net::Http2Stream* stream_;
};

// Packets towards the relay on the packet stream. WritePacket may be called
// from any thread and never waits: a full queue drops the packet (IP loses
// packets anyway), a closed stream is an error that stops the caller.
class PacketFrameWriter {
 public:
  static constexpr std::size_t kQueuePackets = 1024;
  explicit PacketFrameWriter(asio::any_io_executor ex) : ch_(ex, kQueuePackets) {}
  common::Status WritePacket(ByteView pkt);
  // Drains the queue onto the stream until ctx ends or a write fails.
  Task<common::Status> pump(Context ctx, net::Http2Stream& stream);
  void close();
  uint64_t dropped() const { return dropped_.load(); }

 private:
  asio::experimental::concurrent_channel<void(boost::system::error_code, Bytes)> ch_;
  std::atomic<bool> closed_{false};
  std::atomic<uint64_t> dropped_{0};
};

using ReplyFunc = std::function<Status(ByteView)>;
using LogFunc = std::function<void(const std::string&)>;

struct ForwarderSettings {
  std::string mode;
  std::string tunInterface;
  std::string tunAddress;
  std::string clientPrefixes;
  int mtu = 0;
  std::string natOutInterface;
  ReplyFunc reply;
  LogFunc log;
};

ForwarderSettings connectIPPacketForwarderConfig(const Config& cfg, ReplyFunc reply, LogFunc log);

class PacketForwarder {
 public:
  virtual ~PacketForwarder() = default;
  virtual void HandlePacket(ByteView pkt) = 0;
  virtual void Close() = 0;
};

// The TUN network first, then each client prefix's network once, in order.
Result<std::vector<std::string>> connectIPClientPrefixes(std::string_view address, std::string_view prefixes);
// iptables rules without their action word: accept both ways, clamp the MSS,
// masquerade every prefix out of natOut.
std::vector<std::vector<std::string>> connectIPNatRulePairs(const std::string& iface,
                                                            const std::vector<std::string>& prefixes,
                                                            const std::string& natOut);

// Opens and configures the TUN interface (system commands awaited, each with
// a time limit) or sets up the UDP-only forwarder on ex.
Task<Result<std::unique_ptr<PacketForwarder>>> newConnectIPPacketForwarder(Context ctx, asio::any_io_executor ex,
                                                                         ForwarderSettings s);

struct FlowStats;

// The runner's working parts; a nested type, so it reaches the runner's state.
struct Runner::Impl {
  std::mutex mu;  // guards origin, client, flowClients
  std::string origin;
  std::shared_ptr<net::Http2Pool> client;
  std::vector<std::shared_ptr<net::Http2Pool>> flowClients;
  std::atomic<uint64_t> flowClientIndex{0};
  // One slot per lookup in progress.
  std::unique_ptr<asio::experimental::channel<void(boost::system::error_code)>> resolveSem;

  struct Pools {
    std::shared_ptr<net::Http2Pool> client;
    std::vector<std::shared_ptr<net::Http2Pool>> flows;
  };
  // The pools for a relay origin, made anew when the origin changes.
  static Pools poolsFor(Runner& r, const std::string& origin);
  static std::shared_ptr<net::Http2Pool> nextFlowClient(Runner& r, const Pools& p);

  // How a control session ended: renewed at its deadline, or with an error
  // (connected tells whether it had been up, which resets the backoff).
  struct SessionEnd {
    common::Status status;
    bool connected = false;
    bool renewed = false;
  };
  static Task<SessionEnd> runSession(std::shared_ptr<Runner> r, Context ctx);
  static void markSessionConnected(Runner& r, const SessionCredential& c,
                                   std::optional<std::chrono::steady_clock::time_point> deadline);
  static void markSessionEnded(Runner& r, const common::Error* err);

  // Flows and open requests in progress, over every session.
  std::atomic<int> liveFlows{0};

  struct Session;
  static Task<void> handleOpen(std::shared_ptr<Runner> r, std::shared_ptr<Session> s, ControlFrame f, bool udp);
  static Task<common::Status> sendOpenResult(Context ctx, ControlFrameWriter& w, std::string sessionID, std::string flowID,
                                     std::string status, std::string category);

  static Task<void> runConnectIPPacketSession(std::shared_ptr<Runner> r, Context ctx, SessionCredential c,
                                              Pools pools);
  static Task<common::Status> connectIPPacketSessionOnce(std::shared_ptr<Runner> r, Context ctx,
                                                 const SessionCredential& c, const Pools& pools);
  static void markPacket(Runner& r, const std::string& state, const common::Error* err);

  static Task<Result<std::vector<common::IP>>> lookupHost(std::shared_ptr<Runner> r, Context ctx, std::string host);

  static void logFlowError(const Runner& r, const std::string& label, const std::string& category,
                           const common::Error& err, const std::string& reqHost, int64_t reqPort,
                           const std::string& dialAddr);
  static void logFlowStarted(const Runner& r, const std::string& label, const std::string& target);
  static void logFlowComplete(const Runner& r, const std::string& label, const std::string& flowID,
                              const std::string& target, const FlowStats& st,
                              std::chrono::steady_clock::time_point start);
};

// One control session's shared parts, kept by its open requests until they
// are answered. Flows do not keep it: they live on their own streams under
// the runner's context, so a renewal leaves them running.
struct Runner::Impl::Session {
  Session(Context c, Context f) : ctx(std::move(c)), flowCtx(std::move(f)) {}
  Context ctx;      // the control stream's life
  Context flowCtx;  // the runner's: flows outlive the session
  SessionCredential cred;
  Pools pools;
  std::unique_ptr<net::Http2Stream> stream;
  std::unique_ptr<ControlFrameWriter> writer;

  // Open requests read and not yet claimed for an answer (a flow id may
  // repeat). Touched on the runner's executor only.
  std::multiset<std::string> unanswered;
  // Past the deadline: new opens are refused, and the drain ends once the
  // unanswered ones are.
  bool renewing = false;
  common::CancelFunc drained;

  // Takes the right to answer an open; false when the renewal answered it.
  bool claimAnswer(const std::string& flowID) {
    auto it = unanswered.find(flowID);
    if (it == unanswered.end()) return false;
    unanswered.erase(it);
    if (renewing && unanswered.empty()) drained();
    return true;
  }
};

}  // namespace masque
