// UAPI "set" parser: any text must give a clean result, and whatever parses must survive
// formatting back.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "wireguard/uapi.h"

using namespace wireguard;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  ConfigChange op;
  IpcError e = ParseUapiSet(text, op);
  if (e && e.code == 0) abort();
  if (!e) {
    for (const auto& p : op.peers) {
      if (ParseHexKey(HexKey(p.public_key)) != p.public_key) abort();
      for (const auto& a : p.allowed_ips) {
        auto again = IpPrefix::Parse(a.ToString());
        if (!again || !(*again == a)) abort();
      }
    }
  }
  return 0;
}
