// Message building and parsing, checked against the RFC 5769 samples and a
// table of malformed responses.
#include <gtest/gtest.h>

#include <set>

#include "stun/stun.h"

namespace {

using stun::TxID;

// Transaction id used by both sample responses below.
const TxID kSampleTx = {0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae};

// RFC 5769 2.2, sample IPv4 response (SOFTWARE with padding,
// XOR-MAPPED-ADDRESS, MESSAGE-INTEGRITY, FINGERPRINT).
const std::vector<uint8_t> kRFC5769IPv4Response = {
    0x01, 0x01, 0x00, 0x3c, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86,
    0xfa, 0x87, 0xdf, 0xae, 0x80, 0x22, 0x00, 0x0b, 0x74, 0x65, 0x73, 0x74, 0x20, 0x76, 0x65, 0x63,
    0x74, 0x6f, 0x72, 0x20, 0x00, 0x20, 0x00, 0x08, 0x00, 0x01, 0xa1, 0x47, 0xe1, 0x12, 0xa6, 0x43,
    0x00, 0x08, 0x00, 0x14, 0x2b, 0x91, 0xf5, 0x99, 0xfd, 0x9e, 0x90, 0xc3, 0x8c, 0x74, 0x89, 0xf9,
    0x2a, 0xf9, 0xba, 0x53, 0xf0, 0x6b, 0xe7, 0xd7, 0x80, 0x28, 0x00, 0x04, 0xc0, 0x7d, 0x4c, 0x96};

// RFC 5769 2.3, sample IPv6 response: its only mapped address is IPv6.
const std::vector<uint8_t> kRFC5769IPv6Response = {
    0x01, 0x01, 0x00, 0x48, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86,
    0xfa, 0x87, 0xdf, 0xae, 0x80, 0x22, 0x00, 0x0b, 0x74, 0x65, 0x73, 0x74, 0x20, 0x76, 0x65, 0x63,
    0x74, 0x6f, 0x72, 0x20, 0x00, 0x20, 0x00, 0x14, 0x00, 0x02, 0xa1, 0x47, 0x01, 0x13, 0xa9, 0xfa,
    0xa5, 0xd3, 0xf1, 0x79, 0xbc, 0x25, 0xf4, 0xb5, 0xbe, 0xd2, 0xb9, 0xd9, 0x00, 0x08, 0x00, 0x14,
    0xa3, 0x82, 0x95, 0x4e, 0x4b, 0xe6, 0x7b, 0xf1, 0x17, 0x84, 0xc9, 0x7c, 0x82, 0x92, 0xc2, 0x75,
    0xbf, 0xe3, 0xed, 0x41, 0x80, 0x28, 0x00, 0x04, 0xc8, 0xfb, 0x0b, 0x4c};

using Bytes = std::vector<uint8_t>;

// Concatenates byte runs in order.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// An attribute with its padding to a multiple of 4.
Bytes attr(uint16_t type, Bytes value) {
  // Pads to a multiple of 4: a 5-byte value gives (4 + 5 + 3) / 4 * 4 = 12 bytes, zero-filled at
  // the end.
  Bytes out((4 + value.size() + 3) / 4 * 4, 0);
  out[0] = uint8_t(type >> 8);
  out[1] = uint8_t(type);
  out[2] = uint8_t(value.size() >> 8);
  out[3] = uint8_t(value.size());
  std::copy(value.begin(), value.end(), out.begin() + 4);
  return out;
}

// Plain MAPPED-ADDRESS value: 10.1.2.3:4660.
Bytes mappedV4() { return {0, 0x01, 0x12, 0x34, 10, 1, 2, 3}; }
// XOR-MAPPED-ADDRESS value of 192.0.2.1:32853.
Bytes xorMappedV4() { return {0, 0x01, 0xa1, 0x47, 0xe1, 0x12, 0xa6, 0x43}; }

// A header whose length field says length.
Bytes header(uint16_t type, size_t length, const TxID& tx = kSampleTx, uint32_t cookie = stun::kMagicCookie) {
  // A 20-byte header with the type, length field and cookie in big-endian order, then the
  // transaction id.
  Bytes h = {uint8_t(type >> 8),   uint8_t(type),         uint8_t(length >> 8), uint8_t(length),
             uint8_t(cookie >> 24), uint8_t(cookie >> 16), uint8_t(cookie >> 8), uint8_t(cookie),
             0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  std::copy(tx.begin(), tx.end(), h.begin() + 8);
  return h;
}

// Truncates to n bytes, or zero-fills if n is larger.
Bytes take(Bytes b, size_t n) {
  b.resize(n);
  return b;
}

// A Binding success header whose length field matches attrs exactly.
Bytes success(const Bytes& attrs) { return cat({header(0x0101, attrs.size()), attrs}); }

TEST(ParseServerList, SplitsTrimsAndDropsEmptyPieces) {
  struct Case {
    std::string in;
    std::vector<std::string> want;
  } cases[] = {
      {"a, ,b,", {"a", "b"}},
      {"", {}},
      {" , ,", {}},
      {"stun.example.net:3478", {"stun.example.net:3478"}},
      {" b:1 ,a:2,b:1 ", {"b:1", "a:2", "b:1"}},
      {"\t[2001:db8::1]:3478\n,x:1", {"[2001:db8::1]:3478", "x:1"}},
  };
  // The list keeps order and duplicates, trims spaces, tabs and newlines, and drops empty pieces.
  for (const auto& c : cases) EXPECT_EQ(stun::ParseServerList(c.in), c.want) << common::quote(c.in);
}

TEST(BuildBindingRequest, HeaderWithoutAttributesAndFreshTransactionIds) {
  std::set<TxID> seen;
  // Each request must be a bare header with its own transaction id. A set of 32 entries after 32
  // requests shows that no id repeated.
  for (int i = 0; i < 32; ++i) {
    auto m = stun::BuildBindingRequest();
    ASSERT_TRUE(m) << m.error().message();
    Bytes want = header(0x0001, 0, m->txid);
    EXPECT_EQ(Bytes(m->bytes.begin(), m->bytes.end()), want);
    seen.insert(m->txid);
  }
  EXPECT_EQ(seen.size(), 32u);
}

TEST(ParseBindingSuccess, RFC5769IPv4SampleResponse) {
  // The first attribute of the sample is skipped; the XOR-MAPPED-ADDRESS after it gives the
  // result.
  auto got = stun::ParseBindingSuccess(kRFC5769IPv4Response, kSampleTx);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->ip, "192.0.2.1");
  EXPECT_EQ(got->port, 32853);
}

TEST(ParseBindingSuccess, RFC5769IPv6SampleResponseIsRejected) {
  auto got = stun::ParseBindingSuccess(kRFC5769IPv6Response, kSampleTx);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "missing XOR-MAPPED-ADDRESS");
}

struct ParseCase {
  const char* name;
  Bytes response;
  std::string wantIP;  // empty when an error is expected
  uint16_t wantPort;
  std::string wantErr;
};

TEST(ParseBindingSuccess, Table) {
  // Each copy differs from the sample id in a single bit, at the first or the last byte.
  TxID otherFirst = kSampleTx, otherLast = kSampleTx;
  otherFirst[0] ^= 1;
  otherLast[11] ^= 0x80;
  const Bytes xorAttr = attr(0x0020, xorMappedV4());
  const Bytes mappedAttr = attr(0x0001, mappedV4());
  // An IPv6 XOR-MAPPED-ADDRESS value: family 2 and 20 bytes, which the parser skips.
  Bytes v6Xor = {0, 0x02, 0xa1, 0x47};
  v6Xor.resize(20, 0x11);

  // Cases cover each check in its order, which attribute wins, padding, and walks cut short by
  // lengths. An empty wantErr expects success.
  const ParseCase cases[] = {
      {"empty", {}, "", 0, "STUN response too short"},
      {"19 bytes", take(success(xorAttr), 19), "", 0, "STUN response too short"},
      {"binding request type", cat({header(0x0001, xorAttr.size()), xorAttr}), "", 0, "unexpected STUN response"},
      {"binding error response", cat({header(0x0111, xorAttr.size()), xorAttr}), "", 0, "unexpected STUN response"},
      {"wrong cookie", cat({header(0x0101, xorAttr.size(), kSampleTx, 0x2112A443), xorAttr}), "", 0,
       "unexpected STUN response"},
      // The type is checked before the transaction id.
      {"wrong type and tx", cat({header(0x0102, 0, otherFirst)}), "", 0, "unexpected STUN response"},
      {"tx first byte differs", cat({header(0x0101, xorAttr.size(), otherFirst), xorAttr}), "", 0,
       "STUN transaction ID mismatch"},
      {"tx last byte differs", cat({header(0x0101, xorAttr.size(), otherLast), xorAttr}), "", 0,
       "STUN transaction ID mismatch"},
      // The transaction id is checked before the length.
      {"tx mismatch and short body", cat({header(0x0101, 64, otherLast)}), "", 0, "STUN transaction ID mismatch"},
      {"length beyond datagram", cat({header(0x0101, xorAttr.size() + 4), xorAttr}), "", 0,
       "invalid STUN message length"},
      {"header only", header(0x0101, 0), "", 0, "missing XOR-MAPPED-ADDRESS"},
      {"bytes after length ignored", cat({header(0x0101, 0), xorAttr}), "", 0, "missing XOR-MAPPED-ADDRESS"},
      {"trailing garbage after attributes", cat({success(xorAttr), Bytes{0xde, 0xad, 0xbe}}), "192.0.2.1", 32853,
       ""},
      {"mapped before xor", success(cat({mappedAttr, xorAttr})), "10.1.2.3", 4660, ""},
      {"xor before mapped", success(cat({xorAttr, mappedAttr})), "192.0.2.1", 32853, ""},
      {"value longer than 8 bytes", success(attr(0x0001, cat({mappedV4(), Bytes{9, 9, 9, 9}}))), "10.1.2.3", 4660,
       ""},
      // Length 5 is padded to 8: the next attribute starts 12 bytes later.
      {"padding after odd length", success(cat({attr(0x8022, {1, 2, 3, 4, 5}), xorAttr})), "192.0.2.1", 32853, ""},
      {"short xor skipped for mapped",
       success(cat({attr(0x0020, take(xorMappedV4(), 7)), mappedAttr})),
       "10.1.2.3", 4660, ""},
      {"ipv6 xor only", success(attr(0x0020, v6Xor)), "", 0, "missing XOR-MAPPED-ADDRESS"},
      {"ipv6 xor then ipv4 mapped", success(cat({attr(0x0020, v6Xor), mappedAttr})), "10.1.2.3", 4660, ""},
      {"unknown family", success(attr(0x0001, {0, 0x03, 0x12, 0x34, 10, 1, 2, 3})), "", 0,
       "missing XOR-MAPPED-ADDRESS"},
      // An attribute whose value runs past L ends the walk.
      {"oversized attribute stops walk",
       cat({header(0x0101, 8 + xorAttr.size()), Bytes{0x80, 0x22, 0x00, 0x40, 0, 0, 0, 0}, xorAttr}), "", 0,
       "missing XOR-MAPPED-ADDRESS"},
      {"attribute cut by length", cat({header(0x0101, 10), xorAttr}), "", 0, "missing XOR-MAPPED-ADDRESS"},
      {"fewer than 4 bytes left", cat({header(0x0101, 3), Bytes{0x00, 0x20, 0x00}}), "", 0,
       "missing XOR-MAPPED-ADDRESS"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = stun::ParseBindingSuccess(c.response, kSampleTx);
    // On success the address and port are compared; on failure the exact message is compared.
    if (c.wantErr.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->ip, c.wantIP);
      EXPECT_EQ(got->port, c.wantPort);
    } else {
      ASSERT_FALSE(got) << got->ip;
      EXPECT_EQ(got.error().message(), c.wantErr);
    }
  }
}

// Attribute walking never reads past the datagram, whatever the lengths say.
TEST(ParseBindingSuccess, EveryTruncationOfTheSampleIsRejectedOrParsed) {
  // Tries every prefix of the sample, from empty to whole.
  for (size_t n = 0; n <= kRFC5769IPv4Response.size(); ++n) {
    Bytes cut(kRFC5769IPv4Response.begin(), kRFC5769IPv4Response.begin() + n);
    auto got = stun::ParseBindingSuccess(cut, kSampleTx);
    if (n < 20) {
      EXPECT_EQ(got.error().message(), "STUN response too short") << n;
    } else if (n < kRFC5769IPv4Response.size()) {
      // The sample's length field is 0x3c = 60 for 80 bytes in total, so every cut from 20 to 79
      // bytes is shorter than the header plus 60.
      EXPECT_EQ(got.error().message(), "invalid STUN message length") << n;
    } else {
      EXPECT_TRUE(got);
    }
  }
}

}  // namespace
