/*
 * Saves the WireGuard peer endpoints that last worked to a JSON file and uses them at the next
 * start. endpointStoreStarter returns a callback that, after peers are applied, spawns
 * runEndpointStore. That coroutine loads the file, starts handshakes to the stored endpoints of
 * the applied peers, then repeatedly dumps the peers and rewrites the file whenever
 * endpointsToKeep gives a new result. Keys are normalized to hex and endpoints by
 * canonicalPeerEndpoint, so entries from the file, the dump and the applied config compare equal.
 * Entries carried over from the previous run count only for kCarryFor after start.
 */
#include "agent/endpointstore.h"

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>
#include <unordered_map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/json.hpp>

#include "common/asio.h"
#include "common/files.h"
#include "common/json.h"
#include "common/log.h"
#include "common/netaddr.h"
#include "common/strings.h"
#include "wg/keys.h"

namespace agent {

using namespace std::chrono_literals;

namespace {

namespace json = boost::json;

// The file's version must equal this exactly, or the whole file is rejected.
constexpr int64_t kFormatVersion = 1;
// A client holds a session for at most this long (reject-after-time); an
// entry carried over from the last run is of no use beyond it.
constexpr auto kCarryFor = 180s;

// For IPv4, a first byte of 224 or more covers multicast and everything above it, broadcast
// included. For IPv6, a first byte of 0xff marks multicast.
bool isMulticastOrBroadcast(const common::IP& ip) {
  return ip.is4() ? ip.bytes[0] >= 224 : ip.bytes[0] == 0xff;
}

}  // namespace

// Rejects relay endpoints (a case-insensitive prefix), zoned addresses, brackets that do not match
// the address family, unspecified, multicast and broadcast addresses, and bad ports. The host is
// written back in unmapped form, so one peer always produces one string.
common::Result<std::string> canonicalPeerEndpoint(std::string_view endpoint) {
  std::string_view ep = endpoint;
  if (common::hasPrefix(common::toLower(ep.substr(0, std::min<size_t>(5, ep.size()))), "derp:"))
    return common::fail("relay endpoint");
  auto hp = common::splitHostPort(ep);
  if (!hp) return common::fail(hp.error());
  bool bracketed = !ep.empty() && ep.front() == '[';
  std::string host = hp->host;
  if (!host.empty() && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  auto ip = common::parseIP(host);
  if (!ip) return common::fail(ip.error());
  if (!ip->zone.empty()) return common::fail("scoped address");
  if (bracketed != ip->is6()) return common::fail("malformed address");
  common::IP a = ip->unmap();
  if (a.isUnspecified() || isMulticastOrBroadcast(a)) return common::fail("not a unicast address");
  const std::string& port = hp->port;
  // The check for one to five digits runs before stoi, so stoi cannot overflow or throw. "00080"
  // passes and comes out as port 80.
  if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return common::fail("invalid port");
  int n = std::stoi(port);
  if (n < 1 || n > 65535) return common::fail("invalid port");
  return common::joinHostPort(a.toString(), static_cast<uint16_t>(n));
}

// A fault at the top level (size, JSON, version, peers array) rejects the whole file. A bad entry
// is skipped and counted, and only the first skip's reason is kept.
common::Result<StoredEndpoints> parseEndpointStore(std::string_view text) {
  if (text.size() > kEndpointStoreMaxBytes) return common::fail("too large");
  auto doc = common::parseJSON(text);
  if (!doc) return common::fail(common::Error::wrap("bad JSON", doc.error()));
  const json::object* top = doc->if_object();
  if (!top) return common::fail("not an object");
  const json::value* version = top->if_contains("version");
  if (!version || !version->is_int64() || version->as_int64() != kFormatVersion)
    return common::fail("unknown version");
  const json::value* peers = top->if_contains("peers");
  if (!peers || !peers->is_array()) return common::fail("no peers array");

  StoredEndpoints out;
  out.usable = true;
  std::set<std::string> seen;
  // Increments dropped on every call; the reason is stored only when the count was zero.
  auto drop = [&out](std::string why) {
    if (out.dropped++ == 0) out.firstDropped = std::move(why);
  };
  for (const auto& v : peers->as_array()) {
    const json::object* e = v.if_object();
    const json::value* key = e ? e->if_contains("public_key") : nullptr;
    const json::value* ep = e ? e->if_contains("endpoint") : nullptr;
    if (!key || !ep || !key->is_string() || !ep->is_string()) {
      drop("entry without string public_key and endpoint");
      continue;
    }
    auto hex = wg::normalizeKeyToHex(std::string_view(key->as_string()));
    if (!hex) {
      drop("bad key: " + hex.error().message());
      continue;
    }
    auto canonical = canonicalPeerEndpoint(std::string_view(ep->as_string()));
    if (!canonical) {
      // The quoted endpoint is cut to 64 characters so that a huge value cannot bloat the log.
      drop(fmt::format("bad endpoint {}: {}", common::quote(std::string_view(ep->as_string()).substr(0, 64)),
                       canonical.error().message()));
      continue;
    }
    // A peer named twice is a file nobody here wrote; the first entry stands.
    if (!seen.insert(*hex).second) {
      drop("repeated peer");
      continue;
    }
    out.entries.push_back({std::move(*hex), std::move(*canonical)});
  }
  return out;
}

// Keys that cannot convert to base64 are skipped without notice. The output ends with a newline.
std::string endpointStoreText(const std::vector<wg::HandshakeTarget>& entries) {
  json::array peers;
  peers.reserve(entries.size());
  for (const auto& e : entries) {
    auto b64 = wg::hexKeyToBase64(e.PublicKey);
    if (!b64) continue;
    peers.push_back(json::object{{"public_key", *b64}, {"endpoint", e.Endpoint}});
  }
  json::object doc;
  doc["version"] = kFormatVersion;
  doc["peers"] = std::move(peers);
  return common::toJSON(doc) + "\n";
}

// A peer with a handshake and a live endpoint keeps that endpoint. Otherwise it falls back to its
// carried entry. A peer missing from the dump is dropped even if it was carried. The std::map
// returns entries sorted by key, matching the sort of carried, so the caller's vector comparison
// is meaningful.
std::vector<wg::HandshakeTarget> endpointsToKeep(const std::vector<wg::DumpPeer>& dump,
                                                 const std::vector<wg::HandshakeTarget>& carried) {
  std::unordered_map<std::string_view, std::string_view> carriedBy;
  for (const auto& c : carried) carriedBy.emplace(c.PublicKey, c.Endpoint);
  std::map<std::string, std::string> keep;
  for (const auto& p : dump) {
    auto hex = wg::normalizeKeyToHex(p.PublicKey);
    if (!hex) continue;
    bool handshake = p.LatestHandshakeAt && *p.LatestHandshakeAt > 0;
    if (handshake && p.Endpoint) {
      // Relay endpoints are left out: the relay path comes back by itself.
      if (auto ep = canonicalPeerEndpoint(common::trimSpace(*p.Endpoint))) keep[*hex] = std::move(*ep);
      continue;
    }
    if (auto it = carriedBy.find(*hex); it != carriedBy.end()) keep[*hex] = std::string(it->second);
  }
  std::vector<wg::HandshakeTarget> out;
  out.reserve(keep.size());
  for (auto& [k, ep] : keep) out.push_back({k, std::move(ep)});
  return out;
}

// Output follows the order of appliedKeys. Repeated keys appear once, and applied peers with no
// stored endpoint are left out.
std::vector<wg::HandshakeTarget> handshakeTargets(const std::vector<wg::HandshakeTarget>& stored,
                                                  const std::vector<std::string>& appliedKeys) {
  std::unordered_map<std::string_view, std::string_view> byKey;
  for (const auto& s : stored) byKey.emplace(s.PublicKey, s.Endpoint);
  std::vector<wg::HandshakeTarget> out;
  std::set<std::string> done;
  for (const auto& k : appliedKeys) {
    auto hex = wg::normalizeKeyToHex(k);
    if (!hex || !done.insert(*hex).second) continue;
    if (auto it = byKey.find(*hex); it != byKey.end()) out.push_back({*hex, std::string(it->second)});
  }
  return out;
}

// A missing file is silent, and other read or parse errors are logged. Both return a default
// StoredEndpoints.
StoredEndpoints loadEndpointStore(const std::string& path) {
  auto text = common::readFile(path, kEndpointStoreMaxBytes);
  if (!text) {
    if (text.error().sysErrno() != ENOENT)
      common::logf("[device-agent] peer endpoints file ignored: {}", text.error().message());
    return {};
  }
  auto parsed = parseEndpointStore(*text);
  if (!parsed) {
    common::logf("[device-agent] peer endpoints file {} ignored: {}", path, parsed.error().message());
    return {};
  }
  if (parsed->dropped)
    common::logf("[device-agent] peer endpoints file {}: {} entries ignored (first: {})", path, parsed->dropped,
                 parsed->firstDropped);
  return std::move(*parsed);
}

boost::asio::awaitable<void> runEndpointStore(common::Context ctx, EndpointStoreDeps deps,
                                              std::vector<std::string> appliedKeys) {
  if (!deps.runner || deps.path.empty()) co_return;
  if (!deps.sleep) deps.sleep = common::sleepWithJitter;
  const std::string& path = deps.path;
  wg::Runner* runner = deps.runner;

  // File I/O runs on offload, away from the coroutine's executor.
  auto loaded = co_await common::offload([&path] { return loadEndpointStore(path); });
  auto targets = handshakeTargets(loaded.entries, appliedKeys);
  // The key list is needed only for the first handshakes, so its memory is released while the loop
  // runs on.
  std::vector<std::string>().swap(appliedKeys);
  if (!targets.empty()) {
    auto started = co_await common::offload([runner, &targets] { return runner->InitiateHandshakes(targets); });
    if (!started) {
      common::logf("[device-agent] handshakes to stored peer endpoints failed: {}", started.error().message());
    } else {
      common::logf("[device-agent] handshakes initiated to stored peer endpoints (targets={} sent={} not_peers={} "
                   "bad_endpoints={})",
                   targets.size(), started->sent, started->unknownPeer, started->invalidEndpoint + started->other);
    }
  }

  // What the file holds now, when it is one we would have written: an equal
  // state is not written again.
  std::optional<std::vector<wg::HandshakeTarget>> written;
  std::vector<wg::HandshakeTarget> carried = std::move(loaded.entries);
  std::sort(carried.begin(), carried.end(),
            [](const auto& a, const auto& b) { return a.PublicKey < b.PublicKey; });
  // written is set only for a fully valid file, so a file with any dropped entry is always
  // rewritten on the first successful dump.
  if (loaded.usable && loaded.dropped == 0) written = carried;
  const auto carryUntil = std::chrono::steady_clock::now() + kCarryFor;
  int lastFailure = 0;  // the errno of the failing run, 0: none
  while (!ctx.done()) {
    // Once kCarryFor has passed, carried entries are dropped, and peers without a handshake fall
    // out of the next write.
    if (!carried.empty() && std::chrono::steady_clock::now() >= carryUntil) carried.clear();
    auto dump = co_await common::offload([runner] { return runner->DumpPeers(); });
    if (dump) {
      auto keep = endpointsToKeep(*dump, carried);
      // A failed dump skips writing for this pass.
      if (!written || keep != *written) {
        std::string text = endpointStoreText(keep);
        auto st = co_await common::offload(
            [&path, &text] { return common::writeFileAtomic(path, text, 0600, true); });
        if (st) {
          written = std::move(keep);
          lastFailure = 0;
        } else if (int e = st.error().sysErrno() ? st.error().sysErrno() : -1; e != lastFailure) {
          // Once per kind of failure in a run of them (a full disk that then
          // turns read-only shows both); the next pass tries again.
          common::logf("[device-agent] peer endpoints file write failed: {}", st.error().message());
          lastFailure = e;
        }
      }
    }
    // deps.sleep defaults to common::sleepWithJitter; a false result ends the coroutine.
    if (!co_await deps.sleep(ctx, deps.every)) co_return;
  }
}

// Each call to the returned callback spawns one more detached loop on path. The runner is held as
// a raw pointer and must outlive every loop.
std::function<void(const std::vector<wg::Peer>&)> endpointStoreStarter(boost::asio::any_io_executor ex,
                                                                       common::Context ctx, wg::Runner* runner,
                                                                       std::string path) {
  return [ex, ctx, runner, path](const std::vector<wg::Peer>& applied) {
    std::vector<std::string> keys;
    keys.reserve(applied.size());
    for (const auto& p : applied) keys.push_back(p.PublicKey);
    EndpointStoreDeps deps;
    deps.runner = runner;
    deps.path = path;
    boost::asio::co_spawn(ex, runEndpointStore(ctx, std::move(deps), std::move(keys)), boost::asio::detached);
  };
}

}  // namespace agent
