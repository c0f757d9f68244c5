#pragma once
// Each peer's last authenticated endpoint, kept in a small file so that after a
// restart the device initiates the handshakes itself: a client whose session
// died with the old process would otherwise notice only at its next handshake
// (some 15 s later). The file is a hint and nothing more: it only ever names
// handshake targets, and only for peers in the set the backend applied.
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/context.h"
#include "common/error.h"
#include "wg/runner.h"

namespace agent {

// Larger files are ignored unread.
inline constexpr size_t kEndpointStoreMaxBytes = size_t(1) << 20;
inline constexpr std::chrono::seconds kEndpointStoreEvery{5};

// The file's entries: hex keys, endpoints in canonical "ip:port" / "[ip6]:port".
struct StoredEndpoints {
  std::vector<wg::HandshakeTarget> entries;
  size_t dropped = 0;       // entries left out
  std::string firstDropped; // why the first was left out
  bool usable = false;      // the file read and parsed as a whole
};

// Parses the file's text, strictly. A text that is not the expected document
// (bad JSON, wrong types, unknown version, too large) is an error; a bad entry
// (key, endpoint, relay endpoint, a repeated peer) is left out on its own.
common::Result<StoredEndpoints> parseEndpointStore(std::string_view text);
std::string endpointStoreText(const std::vector<wg::HandshakeTarget>& entries);

// An endpoint the file may hold: an IP literal (no zone, no name to look up)
// and a port 1-65535, neither unspecified nor multicast. The canonical text,
// or an error; relay endpoints ("derp:...") are refused.
common::Result<std::string> canonicalPeerEndpoint(std::string_view endpoint);

// What to keep from the device's dump, sorted by key: the endpoint of every
// peer with a handshake in this run (the device took it from an authenticated
// packet); for a peer without one yet, its entry in carried (the file as
// loaded), so a quick second restart loses nothing. Peers the device no
// longer has are dropped.
std::vector<wg::HandshakeTarget> endpointsToKeep(const std::vector<wg::DumpPeer>& dump,
                                                 const std::vector<wg::HandshakeTarget>& carried);

// The stored entries whose peer is in applied (keys in any notation), in
// applied order, at most one per peer.
std::vector<wg::HandshakeTarget> handshakeTargets(const std::vector<wg::HandshakeTarget>& stored,
                                                  const std::vector<std::string>& appliedKeys);

// Reads and parses path; a missing file is empty, anything ignored is logged
// in one line.
StoredEndpoints loadEndpointStore(const std::string& path);

struct EndpointStoreDeps {
  wg::Runner* runner = nullptr;
  std::string path;
  std::chrono::nanoseconds every = kEndpointStoreEvery;
  // Replaced by tests to drive the passes.
  std::function<boost::asio::awaitable<bool>(common::Context, std::chrono::nanoseconds)> sleep;
};

// Started once the first peer set is applied: loads the file, initiates the
// handshakes to its targets, then writes the device's endpoints back (by
// atomic replace) at most once per `every`, only when they changed. Runs on
// the control plane; reads the device through the runner on the blocking pool.
boost::asio::awaitable<void> runEndpointStore(common::Context ctx, EndpointStoreDeps deps,
                                              std::vector<std::string> appliedKeys);

// The reconciler's first-apply hook that spawns runEndpointStore on ex.
std::function<void(const std::vector<wg::Peer>&)> endpointStoreStarter(boost::asio::any_io_executor ex,
                                                                       common::Context ctx, wg::Runner* runner,
                                                                       std::string path);

}  // namespace agent
