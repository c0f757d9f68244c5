#pragma once
// STUN Binding (RFC 5389) in its smallest form: one request without
// attributes, one success response, IPv4 mapped addresses only.
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "common/context.h"
#include "common/error.h"

namespace stun {

inline constexpr uint32_t kMagicCookie = 0x2112A442;
inline constexpr size_t kHeaderSize = 20;

using TxID = std::array<uint8_t, 12>;

struct BindingRequestMessage {
  std::array<uint8_t, kHeaderSize> bytes;
  TxID txid;
};

struct MappedAddress {
  std::string ip;  // dotted IPv4
  uint16_t port = 0;
};

struct BindingResult {
  std::string ip;
  uint16_t port = 0;
  std::string server;  // the server text as given
  std::chrono::nanoseconds rtt{0};
};

// Comma list: split at ",", trim each piece, drop empty pieces, keep order.
std::vector<std::string> ParseServerList(std::string_view text);

// A 20-byte Binding request with a fresh random transaction id.
common::Result<BindingRequestMessage> BuildBindingRequest();

// The mapped IPv4 address of a Binding success response to txid. The first
// MAPPED-ADDRESS or XOR-MAPPED-ADDRESS that decodes wins.
common::Result<MappedAddress> ParseBindingSuccess(std::span<const uint8_t> response, const TxID& txid);

// Sends one request from socket to server ("host:port", IPv6 literals in
// brackets) and reads exactly one datagram back, from any sender; a datagram
// that is not the answer fails the call. The wait ends after 2 seconds, at
// the context's deadline if earlier, or when the context is cancelled. The
// socket must be open and is used only from its own executor; the deadline
// applies to this call only and is not left on the socket.
boost::asio::awaitable<common::Result<BindingResult>> BindingRequest(common::Context ctx,
                                                                   boost::asio::ip::udp::socket& socket,
                                                                   std::string server);

// Resolves "host:port" (IPv6 literals in brackets) to one UDP endpoint, IPv4
// first. Literals resolve at once; names are looked up on the blocking pool
// while the caller waits without holding its executor, and the wait ends as
// soon as ctx does ("lookup HOST: i/o timeout" at its deadline, "lookup
// HOST: context canceled" on cancel; the lookup's late answer is dropped).
// A failed lookup reads "lookup HOST: no such host", "lookup HOST: temporary
// failure in name resolution" and so on; its EAI_* code is kept
// (ResolverErrorCode), or its errno for a system failure.
boost::asio::awaitable<common::Result<boost::asio::ip::udp::endpoint>> ResolveUDP(common::Context ctx,
                                                                                 std::string hostPort);
// The same for plain threads: blocks the calling thread, not an executor.
common::Result<boost::asio::ip::udp::endpoint> ResolveUDPBlocking(const common::Context& ctx,
                                                                  const std::string& hostPort);
// The EAI_* code of a failed lookup, nullopt for other errors.
std::optional<int> ResolverErrorCode(const common::Error& e);

}  // namespace stun
