#pragma once
// The kernel carrier: a kernel WireGuard interface registered with a relay.
// Registration answers an address in the carrier network and the relay's
// key and endpoint; the interface is built with ip(8) and wg(8) and rebuilt
// only when those change.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/json/object.hpp>

#include "common/context.h"
#include "common/error.h"

namespace net {
class HttpsClient;
}

namespace carrier {

struct State {
  std::string AddressCIDR;
  std::string CarrierCIDR;
  std::string RelayPublicKey;
  std::string RelayEndpoint;
  int MTU = 0;
  std::chrono::system_clock::time_point ExpiresAt{};  // zero: 0001-01-01T00:00:00Z
  bool PeerReady = false;
  std::string PeerAddress;
  int PeerInnerListenPort = 0;
  std::string PeerNodePublicKey;
};
// The JSON form, members in order, empty ones left out as documented.
boost::json::object toJSON(const State& s);

// Runs a program without a shell under the context and awaits it: standard
// input (may be empty), program, arguments -> combined output; failures read
// "<prog> <args>: <cause>: <output>".
// Arguments go by reference (the callee copies them before its first
// await): GCC 12 destroys twice a temporary argument built in an awaiting
// coroutine's frame, so callers pass named values.
using commandRunner = std::function<boost::asio::awaitable<common::Result<std::string>>(
    const common::Context& ctx, const std::string& stdinData, const std::string& program,
    const std::vector<std::string>& args)>;

// How long one ip or wg command may run before it is killed: a hung ip must
// not stall the registration loop for good.
inline constexpr std::chrono::seconds kCommandTimeLimit{10};

// The runner the agent uses: each command killed after kCommandTimeLimit,
// failing then with a deadline error.
boost::asio::awaitable<common::Result<std::string>> execCommandRunner(const common::Context& ctx,
                                                                      const std::string& stdinData,
                                                                      const std::string& program,
                                                                      const std::vector<std::string>& args);
// The same with another time limit.
commandRunner execCommandRunnerWithin(std::chrono::nanoseconds limit);

// A registration exchange, whole.
inline constexpr std::chrono::seconds kCarrierRegisterTimeout{12};

struct ManagerConfig {
  std::string InterfaceName;
  std::string PrivateKeyFile;
  std::string RegisterURL;  // empty: derived from the relay endpoint
  int InnerListenPort = 0;
  std::shared_ptr<net::HttpsClient> HTTPClient;  // null: one with a 12 s timeout
};

common::Result<std::string> RegistrationURL(std::string_view wsEndpoint);
// Checks a registration answer and turns it into a State.
common::Result<State> validateResponse(const boost::json::value& body);

boost::asio::awaitable<common::Result<State>> Register(common::Context ctx, net::HttpsClient* client,
                                                       std::string url, std::string token,
                                                       std::string outerPublicKey, std::string peerNodePublicKey,
                                                       int innerListenPort);

class Manager {
 public:
  static common::Result<std::unique_ptr<Manager>> newManager(ManagerConfig cfg, commandRunner runner);
  // Registers and brings the kernel interface in line with the answer.
  boost::asio::awaitable<common::Result<State>> Ensure(common::Context ctx, std::string wsEndpoint,
                                                       std::string token, std::string peerNodePublicKey);
  State state() const;
  // Removes the interface, blocking the caller: for the exit steps, which run
  // after the event loop stopped. Its command has the usual time limit.
  common::Status Cleanup();

 private:
  Manager() = default;
  boost::asio::awaitable<common::Status> ensureKeypair(common::Context ctx);
  boost::asio::awaitable<common::Status> configure(common::Context ctx, State s);
  // One Ensure at a time, across its awaits (callers share one executor).
  boost::asio::awaitable<void> acquire();
  void release();

  bool busy = false;  // these two only on the executor
  std::deque<std::weak_ptr<boost::asio::steady_timer>> waiters;
  // Guards the members below for state() and Cleanup(); never held across an await.
  mutable std::mutex mu;
  ManagerConfig config;
  commandRunner runner;
  std::string outerPublicKey;
  std::string applied;
  State st;
};

}  // namespace carrier
