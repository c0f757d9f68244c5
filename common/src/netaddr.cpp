/*
 * Parses and formats host:port strings, IP addresses and CIDR prefixes. IP keeps 16 bytes plus a
 * v4 flag, using only the first four bytes when v4 is set, and an optional zone. unmap turns
 * IPv4-mapped IPv6 addresses into plain IPv4, and the loopback test, endpoint text and prefix
 * containment all unmap before they decide. Prefix::parse reads the address with parseIP and then
 * checks the bit count strictly.
 */
#include "common/netaddr.h"

#include <arpa/inet.h>
#include <net/if.h>

#include <algorithm>
#include <cstring>

namespace common {

namespace {

// Gives messages such as "address host: missing port in address".
Error addrError(std::string_view addr, std::string_view why) { return errorf("address {}: {}", addr, why); }

// These are the first 12 bytes of an IPv4-mapped IPv6 address, ::ffff:a.b.c.d.
constexpr std::array<uint8_t, 12> kV4InV6Prefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

}  // namespace

// Splits at the last colon, and an IPv6 host must be in brackets. "[::1]:80" gives "::1" and "80",
// "::1:80" fails with too many colons, and "[::1]" fails with a missing port. An empty port, as in
// "h:", is accepted.
Result<HostPort> splitHostPort(std::string_view hp) {
  constexpr std::string_view missingPort = "missing port in address";
  constexpr std::string_view tooManyColons = "too many colons in address";
  size_t i = hp.rfind(':');
  if (i == std::string_view::npos) return fail(addrError(hp, missingPort));
  std::string_view host;
  size_t j = 0, k = 0;
  if (hp.front() == '[') {
    size_t end = hp.find(']');
    if (end == std::string_view::npos) return fail(addrError(hp, "missing ']' in address"));
    if (end + 1 == hp.size()) return fail(addrError(hp, missingPort));
    // The closing bracket must come right before the last colon. "[a]:b:c" fails with too many
    // colons, and "[a]x:1" fails with a missing port.
    if (end + 1 != i) return fail(addrError(hp, hp[end + 1] == ':' ? tooManyColons : missingPort));
    host = hp.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hp.substr(0, i);
    if (host.find(':') != std::string_view::npos) return fail(addrError(hp, tooManyColons));
  }
  // j and k skip past the brackets that were already accepted, so only extra brackets are
  // reported.
  if (hp.find('[', j) != std::string_view::npos) return fail(addrError(hp, "unexpected '[' in address"));
  if (hp.find(']', k) != std::string_view::npos) return fail(addrError(hp, "unexpected ']' in address"));
  return HostPort{std::string(host), std::string(hp.substr(i + 1))};
}

std::string joinHostPort(std::string_view host, std::string_view port) {
  // A host containing a colon is bracketed, e.g. ("::1", "80") gives "[::1]:80".
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

std::string joinHostPort(std::string_view host, uint16_t port) { return joinHostPort(host, std::to_string(port)); }

bool IP::is4In6() const {
  return !v4 && std::equal(kV4InV6Prefix.begin(), kV4InV6Prefix.end(), bytes.begin());
}

IP IP::unmap() const {
  if (!is4In6()) return *this;
  IP out;
  out.v4 = true;
  std::copy_n(bytes.begin() + 12, 4, out.bytes.begin());
  return out;
}

bool IP::isLoopback() const {
  IP u = unmap();
  if (u.v4) return u.bytes[0] == 127;
  static constexpr std::array<uint8_t, 16> kLoop = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return u.bytes == kLoop;
}

bool IP::isUnspecified() const {
  size_t len = v4 ? 4 : 16;
  return std::all_of(bytes.begin(), bytes.begin() + len, [](uint8_t b) { return b == 0; });
}

in_addr IP::toInAddr() const {
  in_addr a{};
  // Copies the first four bytes, which hold the address only when v4 is set.
  std::memcpy(&a, bytes.data(), 4);
  return a;
}

in6_addr IP::toIn6Addr() const {
  in6_addr a{};
  if (v4) {
    // An IPv4 address is written in IPv4-mapped IPv6 form.
    std::copy(kV4InV6Prefix.begin(), kV4InV6Prefix.end(), a.s6_addr);
    std::memcpy(a.s6_addr + 12, bytes.data(), 4);
  } else {
    std::memcpy(a.s6_addr, bytes.data(), 16);
  }
  return a;
}

IP IP::from(const in_addr& a) {
  IP ip;
  ip.v4 = true;
  std::memcpy(ip.bytes.data(), &a, 4);
  return ip;
}

IP IP::from(const in6_addr& a) {
  IP ip;
  std::memcpy(ip.bytes.data(), a.s6_addr, 16);
  return ip;
}

std::optional<IP> IP::from(const sockaddr* sa) {
  if (!sa) return std::nullopt;
  if (sa->sa_family == AF_INET) return from(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr);
  if (sa->sa_family == AF_INET6) {
    const auto* s6 = reinterpret_cast<const sockaddr_in6*>(sa);
    IP ip = from(s6->sin6_addr);
    // A nonzero scope id becomes the interface name, or its decimal index when the name lookup
    // fails.
    if (s6->sin6_scope_id != 0) {
      char name[IF_NAMESIZE + 1] = {};
      ip.zone = if_indextoname(s6->sin6_scope_id, name) ? std::string(name) : std::to_string(s6->sin6_scope_id);
    }
    return ip;
  }
  return std::nullopt;
}

std::string IP::toString() const {
  // The buffer is large enough for the longest IPv6 text form.
  char buf[INET6_ADDRSTRLEN] = {};
  if (v4) {
    inet_ntop(AF_INET, bytes.data(), buf, sizeof buf);
    return buf;
  }
  inet_ntop(AF_INET6, bytes.data(), buf, sizeof buf);
  std::string s = buf;
  if (!zone.empty()) s += "%" + zone;
  return s;
}

Result<IP> parseIP(std::string_view s) {
  auto bad = [&] { return fail(errorf("ParseAddr({}): unable to parse IP", quote(s))); };
  IP ip;
  // Text with no colon is parsed as dotted-quad IPv4. A '%' zone in this case makes inet_pton
  // fail.
  if (s.find(':') == std::string_view::npos) {
    std::string text(s);
    if (inet_pton(AF_INET, text.c_str(), ip.bytes.data()) != 1) return bad();
    ip.v4 = true;
    return ip;
  }
  std::string_view addr = s;
  // Everything after '%' is the zone, e.g. "fe80::1%eth0", and an empty zone is rejected.
  if (auto pct = s.find('%'); pct != std::string_view::npos) {
    ip.zone = std::string(s.substr(pct + 1));
    if (ip.zone.empty()) return bad();
    addr = s.substr(0, pct);
  }
  std::string text(addr);
  if (inet_pton(AF_INET6, text.c_str(), ip.bytes.data()) != 1) return bad();
  return ip;
}

std::string endpointText(const IP& ip, uint16_t port) { return joinHostPort(ip.unmap().toString(), port); }

std::string endpointText(const sockaddr* sa) {
  auto ip = IP::from(sa);
  // Families other than IPv4 and IPv6 give an empty string.
  if (!ip) return "";
  uint16_t port = sa->sa_family == AF_INET ? ntohs(reinterpret_cast<const sockaddr_in*>(sa)->sin_port)
                                           : ntohs(reinterpret_cast<const sockaddr_in6*>(sa)->sin6_port);
  return endpointText(*ip, port);
}

Result<Prefix> Prefix::parse(std::string_view s) {
  auto bad = [&](std::string_view why) { return fail(errorf("netip.ParsePrefix({}): {}", quote(s), why)); };
  size_t slash = s.rfind('/');
  if (slash == std::string_view::npos) return bad("no '/'");
  std::string_view addrText = s.substr(0, slash);
  std::string_view bitsText = s.substr(slash + 1);
  if (addrText.find('%') != std::string_view::npos) return bad("IPv6 zones cannot be present in a prefix");
  auto ip = parseIP(addrText);
  // The parseIP message is nested inside this function's own message.
  if (!ip) return bad(ip.error().message());

  // No sign, no leading zeros, no blanks.
  bool digitsOnly = !bitsText.empty();
  for (char c : bitsText) digitsOnly = digitsOnly && c >= '0' && c <= '9';
  // "+8", "08", " 8" and "" are rejected, while "0" is accepted.
  if (!digitsOnly || (bitsText.size() > 1 && bitsText[0] == '0'))
    return bad(fmt::format("bad bits after slash: {}", quote(bitsText)));
  int bits = 0;
  // Capping at 1000 stops long digit strings from overflowing while still failing the range check,
  // e.g. "99999999999" becomes 1000 and is rejected.
  for (char c : bitsText) bits = std::min(bits * 10 + (c - '0'), 1000);
  if (bits > (ip->v4 ? 32 : 128)) return bad("prefix length out of range");
  return Prefix{*ip, bits};
}

Prefix Prefix::unmap() const {
  if (!addr.is4In6() || bits < 96) return *this;
  return Prefix{addr.unmap(), bits - 96};
}

Prefix Prefix::masked() const {
  Prefix out = *this;
  size_t len = addr.v4 ? 4 : 16;
  for (size_t i = 0; i < len; ++i) {
    // keep is the number of prefix bits in byte i. With bits 20 the values are 8, 8, 4, 0, and
    // keep 4 gives 0xff00 >> 4 = 0x0ff0, whose low byte is the mask 0xf0.
    int keep = std::clamp(bits - static_cast<int>(i) * 8, 0, 8);
    out.addr.bytes[i] &= static_cast<uint8_t>(0xff00u >> keep);
  }
  return out;
}

bool Prefix::contains(const IP& ipIn) const {
  // An address with a zone never matches.
  if (!ipIn.zone.empty()) return false;
  Prefix p = unmap();
  IP ip = ipIn.unmap();
  // After unmapping, families must match, so an IPv6 prefix shorter than /96 does not match a
  // mapped or plain IPv4 address.
  if (p.addr.v4 != ip.v4) return false;
  size_t len = ip.v4 ? 4 : 16;
  for (size_t i = 0; i < len; ++i) {
    int keep = std::clamp(p.bits - static_cast<int>(i) * 8, 0, 8);
    auto m = static_cast<uint8_t>(0xff00u >> keep);
    if ((p.addr.bytes[i] & m) != (ip.bytes[i] & m)) return false;
  }
  return true;
}

std::string Prefix::toString() const { return fmt::format("{}/{}", addr.toString(), bits); }

}  // namespace common
