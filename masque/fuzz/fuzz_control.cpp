// Egress control frames as the relay sends them: any byte stream, cut into
// any chunks, gives the same frames as in one piece, or a clean error; every
// frame survives being written and read back.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/parse.hpp>

#include "masque/control.h"

namespace {

using masque::ControlFrame;

bool same(const ControlFrame& a, const ControlFrame& b) {
  return a.type == b.type && a.device_id == b.device_id && a.device_session_id == b.device_session_id &&
         a.protocol == b.protocol && a.flow_id == b.flow_id && a.flow_nonce == b.flow_nonce &&
         a.target_host == b.target_host && a.target_port == b.target_port && a.status == b.status &&
         a.error_code == b.error_code && a.error_category == b.error_category && a.nonce == b.nonce &&
         a.error == b.error;
}

// Frames until the stream ends or fails; failed tells which.
std::vector<ControlFrame> decodeAll(std::string_view stream, size_t chunk, bool& failed) {
  masque::ControlFrameDecoder d;
  std::vector<ControlFrame> out;
  failed = false;
  for (size_t i = 0; i < stream.size(); i += chunk) {
    std::string_view piece = stream.substr(i, chunk);
    while (!piece.empty()) {
      auto f = d.feed(piece);
      if (!f) {
        failed = true;
        return out;
      }
      if (!*f) break;
      out.push_back(std::move(**f));
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t chunk = (data[0] % 23) + 1;
  std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);
  bool wholeFailed = false, chunkFailed = false;
  auto whole = decodeAll(stream, stream.size() ? stream.size() : 1, wholeFailed);
  auto pieces = decodeAll(stream, chunk, chunkFailed);
  if (wholeFailed != chunkFailed || whole.size() != pieces.size()) std::abort();
  for (size_t i = 0; i < whole.size(); ++i) {
    if (!same(whole[i], pieces[i])) std::abort();
    std::string line = masque::encodeControlFrame(whole[i]);
    if (line.empty() || line.back() != '\n') std::abort();
    boost::system::error_code ec;
    auto v = boost::json::parse(line, ec);
    if (ec) std::abort();
    auto back = masque::decodeControlFrame(v);
    if (!back || !same(*back, whole[i])) std::abort();
  }
  return 0;
}
