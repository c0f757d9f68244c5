#pragma once
// Host:port texts, IP addresses and prefixes: one parser for every package.
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace common {

struct HostPort {
  std::string host;
  std::string port;
};

// Splits "host:port", "[v6]:port" or "[v6%zone]:port" at the last ':'. A host
// holding ':' must be in brackets. Host or port may be empty ("":80, "h:").
// Errors read "address <hp>: missing port in address" and the like.
Result<HostPort> splitHostPort(std::string_view hostPort);
// Brackets the host when it holds ':' (IPv6, with or without a zone).
std::string joinHostPort(std::string_view host, std::string_view port);
std::string joinHostPort(std::string_view host, uint16_t port);

// An IPv4 or IPv6 address. IPv4 lives in the first four bytes.
struct IP {
  std::array<uint8_t, 16> bytes{};
  bool v4 = false;
  std::string zone;  // IPv6 scope ("fe80::1%eth0"), empty otherwise

  bool is4() const { return v4; }
  bool is6() const { return !v4; }
  // ::ffff:a.b.c.d
  bool is4In6() const;
  // The IPv4 address an IPv4-mapped IPv6 address stands for; itself otherwise.
  IP unmap() const;
  bool isLoopback() const;  // 127/8 and ::1; mapped forms count
  bool isUnspecified() const;

  in_addr toInAddr() const;  // valid for is4()
  in6_addr toIn6Addr() const;  // IPv4 becomes ::ffff:a.b.c.d
  static IP from(const in_addr& a);
  static IP from(const in6_addr& a);
  // AF_INET or AF_INET6 socket address; nullopt for other families.
  static std::optional<IP> from(const sockaddr* sa);

  std::string toString() const;  // canonical text; the zone is kept

  bool operator==(const IP& o) const = default;
};

// Exact text forms only (no shorthand like "10.1", no leading zeros in IPv4
// octets). Errors read `ParseAddr("x"): unable to parse IP`.
Result<IP> parseIP(std::string_view s);

// "ip:port" or "[ip6]:port"; an IPv4-mapped address prints as IPv4.
std::string endpointText(const IP& ip, uint16_t port);
// Text of an AF_INET / AF_INET6 socket address; "" for other families.
std::string endpointText(const sockaddr* sa);

// "address/bits". The address keeps its host bits (a tunnel address with its
// network length); masked() gives the network.
struct Prefix {
  IP addr;
  int bits = 0;

  // Errors read `netip.ParsePrefix("s"): <why>`, where why is "no '/'",
  // `ParseAddr("a"): unable to parse IP`, "IPv6 zones cannot be present in a
  // prefix", `bad bits after slash: "b"` or "prefix length out of range".
  static Result<Prefix> parse(std::string_view s);

  // ::ffff:a.b.c.d/96+n becomes a.b.c.d/n; any other prefix stays.
  Prefix unmap() const;
  Prefix masked() const;
  // IPv4-mapped addresses are matched as the IPv4 they stand for, on both
  // sides: 10.0.0.0/8 contains ::ffff:10.1.2.3. A zone never matches.
  bool contains(const IP& ip) const;
  std::string toString() const;  // "addr/bits", host bits kept
};

}  // namespace common
