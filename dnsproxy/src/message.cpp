/*
 * Checks and frames DNS wire messages. It makes header-level checks on queries and responses,
 * tests the truncation bit, and adds the 2-byte length prefix used over TCP. TcpFramer rebuilds
 * one length-prefixed message at a time from partial reads.
 */
#include "dnsproxy/message.h"

#include <algorithm>

namespace dnsproxy {

// Returns nullptr when the query is acceptable. Byte 2's high bit is the response flag, and bytes
// 4–5 are the question count.
const char* queryProblem(std::string_view q) {
  if (q.size() < kHeaderSize) return "DNS query is shorter than its header";
  if (static_cast<uint8_t>(q[2]) & 0x80) return "DNS query has response bit set";
  if (q[4] == 0 && q[5] == 0) return "DNS query has no questions";
  return nullptr;
}

const char* responseProblem(std::string_view q, std::string_view r) {
  if (r.size() < kHeaderSize) return "DNS response is shorter than its header";
  if (!(static_cast<uint8_t>(r[2]) & 0x80)) return "DNS response bit is not set";
  // The first two bytes (the transaction ID) must equal the query's.
  if (q.size() < 2 || r[0] != q[0] || r[1] != q[1]) return "DNS response transaction ID does not match query";
  return nullptr;
}

// The size check guarantees byte 2 exists before its 0x02 bit is tested.
bool truncated(std::string_view r) { return r.size() > 2 && (static_cast<uint8_t>(r[2]) & 0x02); }

std::optional<std::string> frameMessage(std::string_view m) {
  if (m.size() > kMaxMessageSize) return std::nullopt;
  std::string out;
  out.reserve(2 + m.size());
  // Big-endian length prefix: a 300-byte message gets 0x01 0x2C.
  out.push_back(static_cast<char>(m.size() >> 8));
  out.push_back(static_cast<char>(m.size() & 0xff));
  out.append(m);
  return out;
}

TcpFramer::State TcpFramer::state() const {
  // NeedMore lasts until both length bytes and the full body have arrived.
  if (lenHave_ < 2) return State::NeedMore;
  if (length() < kHeaderSize) return State::TooShort;
  return bodyHave_ < body_.size() ? State::NeedMore : State::Message;
}

std::span<char> TcpFramer::space() {
  // Returns the unread length bytes first, then the unread body. It is empty once the message is
  // complete or TooShort.
  if (lenHave_ < 2) return {len_ + lenHave_, 2 - lenHave_};
  if (state() != State::NeedMore) return {};
  return {body_.data() + bodyHave_, body_.size() - bodyHave_};
}

void TcpFramer::commit(std::size_t n) {
  // Clamped to the free space, so an oversized count cannot overrun it.
  n = std::min(n, space().size());
  if (lenHave_ < 2) {
    lenHave_ += n;
    // A length below the header is refused before any room is made for it.
    if (lenHave_ == 2 && length() >= kHeaderSize) body_.assign(length(), '\0');
    return;
  }
  bodyHave_ += n;
}

std::string TcpFramer::take() {
  // Returns the body and resets for the next message on the same connection. Returns empty if no
  // message is complete.
  if (state() != State::Message) return {};
  std::string out = std::move(body_);
  body_.clear();
  lenHave_ = 0;
  bodyHave_ = 0;
  return out;
}

}  // namespace dnsproxy
