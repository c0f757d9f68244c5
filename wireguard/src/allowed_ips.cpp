/*
 * Turns prefix text into a family, a length and an address with host bits cleared, and prints
 * addresses and prefixes back, using inet_pton and inet_ntop.
 */
#include "wireguard/allowed_ips.h"

#include <arpa/inet.h>

#include <charconv>

namespace wireguard {

std::optional<IpPrefix> IpPrefix::Parse(std::string_view text) {
  IpPrefix p;
  std::string_view addr = text;
  int bits = -1;
  if (auto slash = text.find('/'); slash != std::string_view::npos) {
    addr = text.substr(0, slash);
    std::string_view b = text.substr(slash + 1);
    auto [ptr, ec] = std::from_chars(b.data(), b.data() + b.size(), bits);
    if (b.empty() || ec != std::errc() || ptr != b.data() + b.size() || bits < 0) return {};
  }
  std::string a(addr);
  if (inet_pton(AF_INET, a.c_str(), p.addr.data()) == 1) {
    p.family = 4;
  } else if (inet_pton(AF_INET6, a.c_str(), p.addr.data()) == 1) {
    p.family = 6;
  } else {
    return {};
  }
  int max = p.family == 4 ? 32 : 128;
  if (bits < 0) bits = max;
  if (bits > max) return {};
  p.bits = bits;
  for (int i = 0; i < 16; ++i) {
    int keep = bits - 8 * i;
    if (keep >= 8) continue;
    p.addr[i] = keep <= 0 ? 0 : uint8_t(p.addr[i] & (0xff << (8 - keep)));
  }
  return p;
}

std::string FormatIp(int family, const uint8_t* addr) {
  char buf[INET6_ADDRSTRLEN];
  inet_ntop(family == 4 ? AF_INET : AF_INET6, addr, buf, sizeof buf);
  return buf;
}

std::string IpPrefix::ToString() const {
  return FormatIp(family, addr.data()) + "/" + std::to_string(bits);
}

}  // namespace wireguard
