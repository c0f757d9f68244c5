#pragma once
// Noise_IKpsk2 handshake messages, MAC1/MAC2 and cookie replies.

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>

#include "wireguard/crypto.h"
#include "wireguard/messages.h"

namespace wireguard {

using Timestamp = std::array<uint8_t, kTimestampSize>;

// TAI64N label of a wall-clock time given in Unix nanoseconds.
Timestamp Tai64n(int64_t unix_ns);

// The local static key and values derived from it.
struct Identity {
  Key private_key{};
  Key public_key{};
  bool has_key = false;
  Hash mac1_key{};    // HASH("mac1----" || public_key): verifies MAC1 of messages to us
  Key cookie_key{};   // HASH("cookie--" || public_key): encrypts cookie replies we send
  void Set(const Key& priv);
  void Clear();
};

// Per-peer handshake state. Not thread safe: the owner locks it.
struct Handshake {
  enum class State { kZeroed, kInitiationCreated, kInitiationConsumed, kResponseCreated };
  State state = State::kZeroed;
  Hash hash{};
  Hash chaining_key{};
  Key local_ephemeral{};
  Key remote_ephemeral{};
  Key remote_static{};
  Key preshared_key{};
  Key static_static{};       // DH(local static, remote static), computed when first needed
  bool static_static_ok = false;
  bool static_static_stale = true;
  Hash remote_mac1_key{};    // HASH("mac1----" || remote_static)
  Key remote_cookie_key{};   // HASH("cookie--" || remote_static)
  uint32_t local_index = 0;
  uint32_t remote_index = 0;
  Timestamp last_timestamp{};
  int64_t last_initiation_consumed_ns = INT64_MIN;  // monotonic

  void SetRemoteStatic(const Key& remote);
  // Marks the static-static secret for recomputation (keys changed).
  void Precompute(const Identity& id);
  bool EnsureStaticStatic(const Identity& id);
  void Clear();  // back to kZeroed, wiping secrets of the exchange in flight
};

// Keys of a finished exchange.
struct SessionKeys {
  Key send{};
  Key recv{};
  uint32_t local_index = 0;
  uint32_t remote_index = 0;
  bool initiator = false;
};

// Writes an initiation without MAC1/MAC2 into out; hs moves to kInitiationCreated.
bool CreateInitiation(const Identity& id, Handshake& hs, uint32_t local_index, int64_t unix_ns,
                      std::span<uint8_t, kInitiationSize> out);

// First half of consuming an initiation: reveals the initiator's static key.
struct InitiationRead {
  Key remote_static{};
  Key remote_ephemeral{};
  Hash hash{};
  Hash chaining_key{};
  uint32_t sender_index = 0;
};
std::optional<InitiationRead> ReadInitiation(const Identity& id,
                                             std::span<const uint8_t, kInitiationSize> msg);
// Second half, with the peer's state: decrypts and checks the timestamp (replay and flood
// protection) and moves hs to kInitiationConsumed.
bool AcceptInitiation(const Identity& id, Handshake& hs, const InitiationRead& read,
                      std::span<const uint8_t, kInitiationSize> msg, int64_t mono_ns);

// Responder: writes a response (without MACs) and derives the session.
std::optional<SessionKeys> CreateResponse(Handshake& hs, uint32_t local_index,
                                          std::span<uint8_t, kResponseSize> out);
// Initiator: consumes a response addressed to hs.local_index and derives the session.
std::optional<SessionKeys> ConsumeResponse(const Identity& id, Handshake& hs,
                                           std::span<const uint8_t, kResponseSize> msg);

// MAC1/MAC2 of outgoing messages and cookies received from the peer (initiator side of
// cookies). Thread safe.
class CookieGenerator {
 public:
  void Init(const Key& remote_static);
  // msg is the whole message; fills its last 32 bytes.
  void AddMacs(std::span<uint8_t> msg, int64_t mono_ns);
  bool ConsumeReply(std::span<const uint8_t, kCookieReplySize> reply, int64_t mono_ns);

 private:
  std::mutex mu_;
  Hash mac1_key_{};
  Key cookie_key_{};
  Mac last_mac1_{};
  bool have_last_mac1_ = false;
  Mac cookie_{};
  int64_t cookie_at_ns_ = 0;
  bool have_cookie_ = false;
};

// Checks MACs of incoming handshake messages and issues cookie replies. Thread safe.
class CookieChecker {
 public:
  void Init(const Identity& id);
  bool CheckMac1(std::span<const uint8_t> msg) const;
  // src is the sender's address bytes (IP and port) that the cookie binds to.
  bool CheckMac2(std::span<const uint8_t> msg, std::span<const uint8_t> src, int64_t mono_ns);
  bool CreateReply(std::span<const uint8_t> msg, uint32_t receiver_index,
                   std::span<const uint8_t> src, int64_t mono_ns,
                   std::span<uint8_t, kCookieReplySize> out);

 private:
  Mac CookieFor(std::span<const uint8_t> src, int64_t mono_ns);
  mutable std::mutex mu_;
  Hash mac1_key_{};
  Key cookie_key_{};
  Key secret_{};
  int64_t secret_at_ns_ = INT64_MIN;
  bool ready_ = false;
};

}  // namespace wireguard
