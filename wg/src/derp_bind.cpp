/*
 * Adds a relay path beside a UDP bind. Open opens the UDP bind, starts the relay client and
 * appends one more receiver that drains the client's receive queue, answering probes and filling
 * slots with WireGuard messages. Close cancels that receiver's context and then closes the UDP
 * bind. Send and ParseEndpoint route by endpoint kind: derpEndpoint values and "derp:" strings go
 * to the relay by node key, and everything else goes to UDP.
 */
#include <algorithm>
#include <cstring>

#include "common/log.h"
#include "common/strings.h"
#include "wg/derp.h"
#include "wg/keys.h"
#include "wg/probe.h"
#include "wireguard/errors.h"

namespace wg {

derpEndpoint::derpEndpoint(const DerpKey& key) : dstKeyHex(rawKeyToHex(key)), dstKeyRaw(key) {}

derpBind::~derpBind() { Close(); }

std::expected<wireguard::BindOpenResult, std::error_code> derpBind::Open(uint16_t port) {
  auto r = udp->Open(port);
  if (!r || !derp) return r;
  derp->Start(common::Context::background());
  // gen ends when the client finishes or when cancel runs, from Close or from a later Open.
  auto [gen, cancel] = derp->Done().withCancel();
  {
    std::lock_guard lk(openMu);
    // A repeated Open cancels the previous relay receiver before its canceller is replaced.
    openClose();
    openClose = cancel;
  }
  auto client = derp;
  auto recv = derp->Recv();
  auto cbs = cb;
  // Handles one relayed datagram: probes are answered, WireGuard messages
  // fill the next slot, anything else is dropped.
  auto handle = [client, cbs](derpPacket& p, std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                              std::span<wireguard::EndpointPtr> eps, size_t& n) {
    if (isProbeMessage(p.Payload)) {
      auto msg = parseProbeMessage(p.Payload);
      if (msg.type != kProbeRequest) return;
      std::string from = rawKeyToHex(p.SrcKeyRaw);
      common::logf("[derp-probe] device recv ping from={}", from);
      auto pong = buildProbeMessage(kProbeReply, msg.token);
      (void)client->Send(pong, p.SrcKeyRaw);
      common::logf("[derp-probe] device sent pong to={}", from);
      return;
    }
    if (!isWireGuardMessage(p.Payload) || n >= bufs.size()) return;
    // A payload longer than the slot is cut to fit it.
    size_t len = std::min(p.Payload.size(), bufs[n].size());
    std::memcpy(bufs[n].data(), p.Payload.data(), len);
    sizes[n] = len;
    // Endpoint slots keep their objects between calls: reuse one for the same key.
    auto* cur = dynamic_cast<derpEndpoint*>(eps[n].get());
    // The slot's object is reused only when it already names this key and nothing else holds it,
    // so an endpoint the device kept is never swapped under it.
    if (!cur || cur->dstKeyRaw != p.SrcKeyRaw || eps[n].use_count() > 1)
      eps[n] = std::make_shared<derpEndpoint>(p.SrcKeyRaw);
    ++n;
    if (cbs.onWireguard) cbs.onWireguard();
  };
  r->receivers.push_back([gen, recv, handle](std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                                             std::span<wireguard::EndpointPtr> eps)
                             -> std::expected<size_t, std::error_code> {
    // Blocks only for the first packet; the rest of the batch is taken from what is already
    // queued, up to bufs.size() slots.
    auto first = recv->pop(gen);
    if (!first) return std::unexpected(make_error_code(wireguard::Errc::kClosed));
    size_t n = 0;
    handle(*first, bufs, sizes, eps, n);
    while (n < bufs.size()) {
      if (gen.done()) {
        // Closing partway through a batch still hands over the slots already filled.
        if (n > 0) return n;
        return std::unexpected(make_error_code(wireguard::Errc::kClosed));
      }
      auto more = recv->tryPop();
      if (!more) break;
      handle(*more, bufs, sizes, eps, n);
    }
    // Can return 0 when every packet popped was a probe or not a WireGuard message.
    return n;
  });
  return r;
}

std::error_code derpBind::Close() {
  {
    std::lock_guard lk(openMu);
    openClose();
  }
  return udp->Close();
}

std::error_code derpBind::Send(std::span<const std::span<const uint8_t>> bufs, const wireguard::EndpointPtr& ep) {
  auto* de = dynamic_cast<derpEndpoint*>(ep.get());
  if (!derp || !de) return udp->Send(bufs, ep);
  auto st = derp->SendMany(bufs, de->dstKeyRaw);
  if (!st) {
    // SendMany's own error text is dropped; the code only tells a closed client from a full queue.
    std::error_code ec = make_error_code(derp->closed() ? DerpErrc::kClosed : DerpErrc::kQueueFull);
    if (cb.onSendErr) cb.onSendErr(ec);
    return ec;
  }
  uint64_t bytes = 0;
  for (const auto& b : bufs) bytes += b.size();
  if (cb.onOutbound) cb.onOutbound(bufs.size(), bytes);
  return {};
}

std::expected<wireguard::EndpointPtr, std::error_code> derpBind::ParseEndpoint(std::string_view s) {
  auto t = common::trimSpace(s);
  // The prefix is matched without regard to case after trimming, so " DERP: abc" parses the key
  // from "abc".
  if (common::toLower(t.substr(0, std::min<size_t>(5, t.size()))) == "derp:") {
    auto k = parseNodeKeyHex(common::trimSpace(t.substr(5)));
    if (!k) return std::unexpected(make_error_code(DerpErrc::kBadNodeKey));
    return std::make_shared<derpEndpoint>(*k);
  }
  return udp->ParseEndpoint(s);
}

}  // namespace wg
