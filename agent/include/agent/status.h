#pragma once
// The /status document: what the agent is, how it is configured and what
// each running component reports. Collecting reads the live components;
// building is a pure function of what was collected.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "agent/buildinfo.h"
#include "agent/config.h"
#include "agent/httpserver.h"
#include "agent/memtrim.h"
#include "agent/startup.h"
#include "agent/timesync.h"
#include "common/context.h"
#include "common/error.h"
#include "dnsproxy/proxy.h"
#include "relay/keeper.h"
#include "wg/runner.h"

namespace agent {

struct WireguardStatusInputs {
  std::string natOutIface;
  common::Result<std::vector<wg::DumpPeer>> dump;
  wg::DataPlaneStats stats;
};

struct DNSProxyStatusInputs {
  dnsproxy::Snapshot snapshot;
  bool interceptionReady = false;
};

struct StatusInputs {
  config cfg;
  std::string version;
  std::string commit;
  buildInfoStatus build;
  std::string wgPublicKey;
  StunListView stun;
  std::chrono::system_clock::time_point startedAt;
  uint64_t uptimeSeconds = 0;
  std::optional<bool> timeSynced;  // unset when the check failed
  boost::json::object endpointReport;
  boost::json::object punch;
  std::optional<boost::json::object> networkHealth;
  std::optional<boost::json::object> masqueSession;
  std::optional<boost::json::object> carrier;
  std::optional<WireguardStatusInputs> wireguard;
  std::optional<DNSProxyStatusInputs> dnsProxy;
  std::optional<wg::RelayStats> relay;  // with a relay client
  std::optional<relay::KeeperStats> relayCredential;  // with a relay configured
};

// The live sources of the document.
struct StatusSources {
  const AgentState* st = nullptr;
  wg::Runner* runner = nullptr;            // null without userspace WireGuard
  const relay::Keeper* relayKeeper = nullptr;  // null without a relay
  const dnsproxy::Proxy* dnsProxy = nullptr;  // null when the proxy is not running
  // Ends the blocking checks at shutdown.
  common::Context ctx = common::Context::background();
  // The time-sync check: the cache when set, else timeSync, else
  // detectTimeSyncAsync on every call.
  std::shared_ptr<TimeSyncCache> timeSyncCache;
  std::function<boost::asio::awaitable<common::Result<bool>>()> timeSync;
  // Told after each document, whose many small blocks are freed on a pool
  // thread; null: nothing trims.
  MemoryTrimmer* trimmer = nullptr;
};

boost::json::object toJSON(const wg::DumpPeer& p);
boost::json::object toJSON(const wg::DataPlaneStats& s);
// The relay section: the transports (when there is a relay client), then
// the credential (when there is a keeper).
boost::json::object relaySection(const std::optional<wg::RelayStats>& r,
                                 const std::optional<relay::KeeperStats>& credential);
boost::json::object buildStatusDocument(const StatusInputs& in);

// Reads every source once; logs the parts that fail. The WireGuard dump runs
// on the blocking pool.
boost::asio::awaitable<StatusInputs> collectStatus(const StatusSources& src);

// collectStatus in two parts. On the event loop: what the loop owns (state,
// section providers, the DNS proxy's snapshot), everything but the device.
boost::asio::awaitable<StatusInputs> collectLoopInputs(const StatusSources& src);
// The device whose section the document carries: null without a runner or
// with userspace WireGuard off.
wg::Runner* deviceSource(const StatusSources& src);
// On any thread (blocking): the device's dump and data-plane counters into
// in.wireguard; a failed dump is logged.
void readDevice(wg::Runner& runner, StatusInputs& in);

// Requests that arrive while an answer is being made wait for that answer
// and share it instead of making their own: at thousands of peers each one
// costs a device dump and tens of milliseconds of the blocking pool, and
// several pollers would otherwise queue up copies. The answer shared was
// gathered at most one build before the waiter asked. Used on one event
// loop only.
class SharedAnswer {
 public:
  using Make = std::function<boost::asio::awaitable<HttpResponse>()>;
  // make must outlive the call: callers await it at once.
  boost::asio::awaitable<HttpResponse> get(const Make& make);

 private:
  struct Flight;
  std::shared_ptr<Flight> current;
};

// Any method: 200 with the document, one JSON text and a line feed.
HttpHandler statusHandler(StatusSources src);

}  // namespace agent
