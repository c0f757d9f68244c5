// Header checks on arbitrary bytes: never read past the message, and a
// response they pass really answers the query (same ID, QR set, full header).
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "dnsproxy/message.h"

using namespace dnsproxy;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte splits the rest into a query and a response.
  size_t cut = data[0] % size;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  if (cut > rest.size()) cut = rest.size();
  std::string_view q = rest.substr(0, cut), r = rest.substr(cut);

  const char* qerr = queryProblem(q);
  if (!qerr) {
    if (q.size() < kHeaderSize || (uint8_t(q[2]) & 0x80) || (q[4] == 0 && q[5] == 0)) abort();
  }
  const char* rerr = responseProblem(q, r);
  if (!rerr) {
    if (r.size() < kHeaderSize || !(uint8_t(r[2]) & 0x80) || q.size() < 2 || r[0] != q[0] || r[1] != q[1]) abort();
  }
  if (truncated(r) && (r.size() <= 2 || !(uint8_t(r[2]) & 0x02))) abort();
  return 0;
}
