#pragma once
// A forwarding DNS server for tunnel clients: UDP and TCP on one address,
// queries admitted only from the allowed client prefixes and only while a
// slot of the in-flight limit is free, passed unchanged to the Resolver and
// answered with the upstream's message unchanged. It never makes up answers:
// a query it cannot serve gets no answer over UDP and a closed connection
// over TCP.
//
// The proxy serves on an io_context and thread of its own; every handler is a
// coroutine there. Memory is bounded by the in-flight limit: each admitted
// UDP query or TCP connection holds one slot and at most one message of
// 64 KiB in each direction.
#include <atomic>
#include <condition_variable>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/json/object.hpp>

#include "common/context.h"
#include "common/error.h"
#include "common/netaddr.h"
#include "dnsproxy/resolver.h"

namespace dnsproxy {

inline constexpr std::chrono::seconds kDefaultQueryTimeout{6};
inline constexpr int kDefaultMaxConcurrent = 256;

// Receives the proxy's read/accept failure lines.
using Logger = std::function<void(std::string_view line)>;

struct Snapshot {
  using Time = std::chrono::system_clock::time_point;
  std::string ListenAddress;
  bool Ready = false;
  uint64_t Queries = 0;
  uint64_t Responses = 0;
  uint64_t Rejected = 0;
  uint64_t Failures = 0;
  std::optional<Time> LastSuccessAt;
  std::optional<Time> LastFailureAt;
  std::string LastFailure;
  std::string LastUpstream;
  std::optional<Time> LastProbeSuccess;
};

// The status document's form: absent times and empty texts are left out.
boost::json::object toJSON(const Snapshot& s);

// Masked, without duplicates (first kept); a bare address is refused.
common::Result<std::vector<common::Prefix>> parseAllowedPrefixes(const std::vector<std::string>& entries);

// A recursion-desired query for example.com A IN with a random ID.
common::Result<std::string> buildProbeQuery();

class Proxy {
 public:
  ~Proxy();  // closes
  Proxy(const Proxy&) = delete;
  Proxy& operator=(const Proxy&) = delete;

  // Stops serving and waits for every task; the first close error. Only the
  // first call does anything. Must not be called from inside the proxy's
  // own handlers.
  common::Status Close();

  // One self-test query through the resolver, within the query timeout. It
  // counts neither a query nor a response.
  boost::asio::awaitable<common::Status> Probe(common::Context ctx);

  dnsproxy::Snapshot Snapshot() const;
  const std::string& ListenAddress() const { return listenAddress_; }

 private:
  friend common::Result<std::unique_ptr<Proxy>> Start(const common::Context&, std::string_view,
                                                      const std::vector<std::string>&, std::shared_ptr<Resolver>,
                                                      std::chrono::nanoseconds, int, Logger);
  Proxy() = default;

  boost::asio::awaitable<common::Result<std::string>> exchange(common::Context ctx, std::string query);
  void recordFailure(const common::Error& err);
  void recordSuccess(const std::string& upstream, bool probe);
  bool clientAllowed(const common::IP& ip) const;
  bool acquire();
  void release();
  boost::asio::awaitable<void> serveUDP();
  boost::asio::awaitable<void> serveTCP();
  boost::asio::awaitable<void> handleUDP(std::string query, boost::asio::ip::udp::endpoint from);
  void queueReply(boost::asio::ip::udp::endpoint to, std::string msg);
  void flushReplies();
  boost::asio::awaitable<void> sendReply(boost::asio::ip::udp::endpoint to, std::string msg);
  void replySent(bool ok);
  boost::asio::awaitable<void> handleTCP(std::shared_ptr<boost::asio::ip::tcp::socket> conn);
  void closeSockets();
  void taskStarted();
  void taskEnded();

  std::string listenAddress_;
  std::vector<common::Prefix> allowed_;
  std::shared_ptr<Resolver> resolver_;
  std::chrono::nanoseconds queryTimeout_{kDefaultQueryTimeout};
  Logger logger_;
  int limit_ = kDefaultMaxConcurrent;
  std::atomic<int> inFlight_{0};

  boost::asio::io_context ioc_{1};
  std::optional<boost::asio::ip::udp::socket> udpConn_;
  std::optional<boost::asio::ip::tcp::acceptor> tcpListener_;
  struct PendingReply {
    boost::asio::ip::udp::endpoint to;
    std::string msg;
  };
  // UDP answers waiting for the next flush, and the batch being sent; each
  // still holds its slot and task. Touched on the proxy's thread only.
  std::vector<PendingReply> replies_, sending_;
  bool flushPosted_ = false;
  std::optional<common::Error> closeErr_;  // written on the proxy's thread before it ends

  // Ends with the start context or with Close; every handler's exchange runs inside it.
  common::Context life_ = common::Context::background();
  common::CancelFunc stop_;
  common::Registration watch_;
  std::once_flag closeOnce_;
  std::thread thread_;

  std::mutex tasksMu_;
  std::condition_variable tasksDone_;
  int tasks_ = 0;  // serving loops and handlers still running

  std::atomic<bool> ready_{false};
  std::atomic<uint64_t> queries_{0}, responses_{0}, rejected_{0}, failures_{0};

  mutable std::mutex statusMu_;
  std::optional<Snapshot::Time> lastSuccessAt_, lastFailureAt_, lastProbeSuccess_;
  std::string lastFailure_, lastUpstream_;
};

// Listens on listenAddress (UDP, and TCP on the UDP socket's actual address,
// so port 0 gives one port for both). A timeout or limit of zero or less
// takes its default. Serving ends with ctx or Close.
common::Result<std::unique_ptr<Proxy>> Start(const common::Context& ctx, std::string_view listenAddress,
                                             const std::vector<std::string>& allowedPrefixes,
                                             std::shared_ptr<Resolver> resolver,
                                             std::chrono::nanoseconds queryTimeout, int maxConcurrent,
                                             Logger logger = {});

}  // namespace dnsproxy
