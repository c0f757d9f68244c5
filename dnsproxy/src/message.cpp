#include "dnsproxy/message.h"

namespace dnsproxy {

const char* queryProblem(std::string_view q) {
  if (q.size() < kHeaderSize) return "DNS query is shorter than its header";
  if (static_cast<uint8_t>(q[2]) & 0x80) return "DNS query has response bit set";
  if (q[4] == 0 && q[5] == 0) return "DNS query has no questions";
  return nullptr;
}

const char* responseProblem(std::string_view q, std::string_view r) {
  if (r.size() < kHeaderSize) return "DNS response is shorter than its header";
  if (!(static_cast<uint8_t>(r[2]) & 0x80)) return "DNS response bit is not set";
  if (q.size() < 2 || r[0] != q[0] || r[1] != q[1]) return "DNS response transaction ID does not match query";
  return nullptr;
}

bool truncated(std::string_view r) { return r.size() > 2 && (static_cast<uint8_t>(r[2]) & 0x02); }

}  // namespace dnsproxy
