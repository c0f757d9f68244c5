#pragma once
// The kernel carrier: a kernel WireGuard interface registered with a relay.
// Registration answers an address in the carrier network and the relay's
// key and endpoint; the interface is built with ip(8) and wg(8) and rebuilt
// only when those change.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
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

// Runs a program without a shell: standard input (may be empty), program,
// arguments -> combined output; failures read "<prog> <args>: <cause>: <output>".
using commandRunner = std::function<common::Result<std::string>(const std::string& stdinData,
                                                                const std::string& program,
                                                                const std::vector<std::string>& args)>;
common::Result<std::string> execCommandRunner(const std::string& stdinData, const std::string& program,
                                              const std::vector<std::string>& args);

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
  common::Status Cleanup();

 private:
  Manager() = default;
  common::Status ensureKeypairLocked();
  common::Status configureLocked(const State& s);

  mutable std::mutex mu;  // held for whole Ensure runs: Ensure, state and Cleanup are serialised
  ManagerConfig config;
  commandRunner runner;
  std::string outerPublicKey;
  std::string applied;
  State st;
};

}  // namespace carrier
