/*
 * Table tests for address parsing and formatting: splitHostPort and joinHostPort, parseIP and its
 * address type, endpointText on socket addresses, and Prefix parsing, masking, unmapping and
 * containment. Each row holds an input and either the exact expected error text or the expected
 * results, and SCOPED_TRACE tags any failure with that input. Error texts follow fixed formats,
 * with inputs quoted by quote.
 */
#include <arpa/inet.h>

#include <gtest/gtest.h>

#include "common/netaddr.h"

using namespace common;

TEST(SplitHostPort, Table) {
  struct Case {
    std::string_view in;
    const char* host;
    const char* port;
    const char* err;  // nullptr when it splits
  } cases[] = {
      {"example.com:3478", "example.com", "3478", nullptr},
      {"10.0.0.1:51820", "10.0.0.1", "51820", nullptr},
      {"[::1]:53", "::1", "53", nullptr},
      {"[fe80::1%eth0]:53", "fe80::1%eth0", "53", nullptr},
      {":80", "", "80", nullptr},
      {"host:", "host", "", nullptr},
      {"host", nullptr, nullptr, "address host: missing port in address"},
      {"", nullptr, nullptr, "address : missing port in address"},
      {"::1:53", nullptr, nullptr, "address ::1:53: too many colons in address"},
      {"[::1]", nullptr, nullptr, "address [::1]: missing port in address"},
      {"[::1]x:53", nullptr, nullptr, "address [::1]x:53: missing port in address"},
      {"[::1]::53", nullptr, nullptr, "address [::1]::53: too many colons in address"},
      {"[::1:53", nullptr, nullptr, "address [::1:53: missing ']' in address"},
      {"a[b:53", nullptr, nullptr, "address a[b:53: unexpected '[' in address"},
      {"a]b:53", nullptr, nullptr, "address a]b:53: unexpected ']' in address"},
  };
  // Rows cover bracketed IPv6 with and without a zone, empty host or port, and each distinct
  // error: a missing port, too many colons, a missing ']' and a stray bracket.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = splitHostPort(c.in);
    if (c.err) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.err);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->host, c.host);
    EXPECT_EQ(got->port, c.port);
    // Joining gives back the same text.
    EXPECT_EQ(joinHostPort(got->host, got->port), c.in);
  }
  // The uint16_t overload prints the port as a number, and 0 prints as "0".
  EXPECT_EQ(joinHostPort("2001:db8::1", uint16_t{443}), "[2001:db8::1]:443");
  EXPECT_EQ(joinHostPort("h", uint16_t{0}), "h:0");
}

TEST(ParseIP, Table) {
  struct Case {
    std::string_view in;
    bool ok;
    bool is4;
    const char* text;      // canonical text
    const char* unmapped;  // text after unmap()
  } cases[] = {
      {"10.1.2.3", true, true, "10.1.2.3", "10.1.2.3"},
      {"0.0.0.0", true, true, "0.0.0.0", "0.0.0.0"},
      {"::ffff:10.1.2.3", true, false, "::ffff:10.1.2.3", "10.1.2.3"},
      {"::FFFF:0a01:0203", true, false, "::ffff:10.1.2.3", "10.1.2.3"},
      {"2001:DB8::1", true, false, "2001:db8::1", "2001:db8::1"},
      {"fe80::1%eth0", true, false, "fe80::1%eth0", "fe80::1%eth0"},
      {"::10.1.2.3", true, false, "::10.1.2.3", "::10.1.2.3"},  // IPv4-compatible is not mapped
      {"10.1", false, false, nullptr, nullptr},
      {"010.1.2.3", false, false, nullptr, nullptr},
      {"10.1.2.256", false, false, nullptr, nullptr},
      {" 10.1.2.3", false, false, nullptr, nullptr},
      {"fe80::1%", false, false, nullptr, nullptr},
      {"", false, false, nullptr, nullptr},
      {"example.com", false, false, nullptr, nullptr},
  };
  // Rows check case folding to lowercase, a hex-written mapped address printed in dotted form,
  // kept zones, and rejection of leading zeros, out-of-range octets, surrounding spaces, empty
  // zones and names.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = parseIP(c.in);
    if (!c.ok) {
      ASSERT_FALSE(got);
      // Every parse failure carries the same message with the input quoted.
      EXPECT_EQ(got.error().message(), fmt::format("ParseAddr({}): unable to parse IP", quote(c.in)));
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->is4(), c.is4);
    EXPECT_EQ(got->toString(), c.text);
    // unmap turns an IPv4-mapped address into plain IPv4 and leaves every other address as it was.
    EXPECT_EQ(got->unmap().toString(), c.unmapped);
  }
}

TEST(ParseIP, LoopbackAndSocketAddresses) {
  // An IPv4-mapped loopback address counts as loopback; the unspecified address does not.
  for (auto s : {"127.0.0.1", "127.9.9.9", "::1", "::ffff:127.0.0.1"}) EXPECT_TRUE(parseIP(s)->isLoopback()) << s;
  for (auto s : {"128.0.0.1", "::2", "::ffff:10.0.0.1", "0.0.0.0"}) EXPECT_FALSE(parseIP(s)->isLoopback()) << s;

  sockaddr_in6 s6{};
  s6.sin6_family = AF_INET6;
  s6.sin6_port = htons(51820);
  // toIn6Addr gives the binary form stored in the sockaddr. endpointText prints a mapped address
  // as plain IPv4 and other IPv6 in brackets.
  s6.sin6_addr = parseIP("::ffff:192.0.2.7")->toIn6Addr();
  EXPECT_EQ(endpointText(reinterpret_cast<sockaddr*>(&s6)), "192.0.2.7:51820");
  s6.sin6_addr = parseIP("2001:db8::7")->toIn6Addr();
  EXPECT_EQ(endpointText(reinterpret_cast<sockaddr*>(&s6)), "[2001:db8::7]:51820");
  sockaddr_in s4{};
  s4.sin_family = AF_INET;
  s4.sin_port = htons(3478);
  s4.sin_addr = parseIP("198.51.100.1")->toInAddr();
  EXPECT_EQ(endpointText(reinterpret_cast<sockaddr*>(&s4)), "198.51.100.1:3478");
  {
    sockaddr sa{};
    sa.sa_family = AF_UNIX;
    // A family other than IPv4 or IPv6 gives empty text.
    EXPECT_EQ(endpointText(&sa), "");
  }
}

TEST(Prefix, ParseTable) {
  struct Case {
    std::string_view in;
    const char* err;     // nullptr when valid
    const char* masked;  // network of a valid prefix
  } cases[] = {
      {"10.0.0.1/24", nullptr, "10.0.0.0/24"},
      {"10.0.0.1/0", nullptr, "0.0.0.0/0"},
      {"10.0.0.1/32", nullptr, "10.0.0.1/32"},
      {"2001:db8::1/64", nullptr, "2001:db8::/64"},
      {"::ffff:10.1.2.3/104", nullptr, "::ffff:10.0.0.0/104"},
      {"10.0.0.1", R"(netip.ParsePrefix("10.0.0.1"): no '/')", nullptr},
      {"10.0.0.300/24", R"(netip.ParsePrefix("10.0.0.300/24"): ParseAddr("10.0.0.300"): unable to parse IP)", nullptr},
      {"10.0.0.1/33", R"(netip.ParsePrefix("10.0.0.1/33"): prefix length out of range)", nullptr},
      {"::1/129", R"(netip.ParsePrefix("::1/129"): prefix length out of range)", nullptr},
      {"10.0.0.1/024", R"(netip.ParsePrefix("10.0.0.1/024"): bad bits after slash: "024")", nullptr},
      {"10.0.0.1/+4", R"(netip.ParsePrefix("10.0.0.1/+4"): bad bits after slash: "+4")", nullptr},
      {"10.0.0.1/", R"(netip.ParsePrefix("10.0.0.1/"): bad bits after slash: "")", nullptr},
      {"10.0.0.1/99999999999", R"(netip.ParsePrefix("10.0.0.1/99999999999"): prefix length out of range)", nullptr},
      {"fe80::1%eth0/64", R"(netip.ParsePrefix("fe80::1%eth0/64"): IPv6 zones cannot be present in a prefix)",
       nullptr},
  };
  // Bad bit counts cover a leading zero, a sign, an empty count and a number too large to fit,
  // which is reported as out of range. Zoned addresses are refused outright.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = Prefix::parse(c.in);
    if (c.err) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.err);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->toString(), c.in);  // the host bits are kept
    EXPECT_EQ(got->masked().toString(), c.masked);
  }
  // Unmapping a mapped prefix drops 96 bits from its length, so /104 becomes 104 - 96 = 8. A /64
  // is shorter than 96 bits and stays IPv6.
  EXPECT_EQ(Prefix::parse("::ffff:10.1.2.3/104")->unmap().toString(), "10.1.2.3/8");
  EXPECT_EQ(Prefix::parse("::ffff:10.1.2.3/64")->unmap().toString(), "::ffff:10.1.2.3/64");
}

TEST(Prefix, Contains) {
  struct Case {
    const char* prefix;
    const char* ip;
    bool want;
  } cases[] = {
      {"100.64.0.0/10", "100.64.0.1", true},
      {"100.64.0.0/10", "100.127.255.255", true},
      {"100.64.0.0/10", "100.128.0.0", false},
      {"100.64.0.0/10", "::ffff:100.100.1.1", true},  // mapped address counts as IPv4
      {"::ffff:100.64.0.0/106", "100.100.1.1", true},  // and so does a mapped prefix
      {"10.0.0.0/8", "::a00:1", false},               // IPv4-compatible is not mapped
      {"0.0.0.0/0", "203.0.113.9", true},
      {"0.0.0.0/0", "2001:db8::1", false},
      {"::/0", "10.0.0.1", false},
      {"::/0", "2001:db8::1", true},
      {"2001:db8::/33", "2001:db8:7fff::1", true},
      {"2001:db8::/33", "2001:db8:8000::1", false},
      {"10.0.0.5/32", "10.0.0.5", true},
      {"10.0.0.5/32", "10.0.0.4", false},
      {"fe80::/10", "fe80::1%eth0", false},  // zoned addresses never match
  };
  // /33 splits on the top bit of the third group: 7fff has it clear and is inside, 8000 has it set
  // and is outside. Mapped addresses and mapped prefixes count as IPv4, /0 of one family never
  // matches the other, and a zoned address never matches.
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} in {}", c.ip, c.prefix));
    auto p = Prefix::parse(c.prefix);
    auto ip = parseIP(c.ip);
    ASSERT_TRUE(p && ip);
    EXPECT_EQ(p->contains(*ip), c.want);
  }
}
