#include "dnsproxy/message.h"

namespace dnsproxy {

std::optional<common::Error> checkQuery(std::string_view q) {
  if (q.size() < kHeaderSize) return common::Error("DNS query is shorter than its header");
  if (static_cast<uint8_t>(q[2]) & 0x80) return common::Error("DNS query has response bit set");
  if (q[4] == 0 && q[5] == 0) return common::Error("DNS query has no questions");
  return std::nullopt;
}

std::optional<common::Error> checkResponse(std::string_view q, std::string_view r) {
  if (r.size() < kHeaderSize) return common::Error("DNS response is shorter than its header");
  if (!(static_cast<uint8_t>(r[2]) & 0x80)) return common::Error("DNS response bit is not set");
  if (q.size() < 2 || r[0] != q[0] || r[1] != q[1])
    return common::Error("DNS response transaction ID does not match query");
  return std::nullopt;
}

bool truncated(std::string_view r) { return r.size() > 2 && (static_cast<uint8_t>(r[2]) & 0x02); }

}  // namespace dnsproxy
