#pragma once
// Cryptokey routing table: longest-prefix match over IPv4 and IPv6 prefixes.

#include <array>
#include <bitset>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace wireguard {

struct IpPrefix {
  int family = 0;  // 4 or 6
  std::array<uint8_t, 16> addr{};
  int bits = 0;

  // "a.b.c.d/n" or "x::y/n"; without "/n" the full length. Host bits are cleared.
  static std::optional<IpPrefix> Parse(std::string_view text);
  std::string ToString() const;
  bool operator==(const IpPrefix&) const = default;
};

std::string FormatIp(int family, const uint8_t* addr);

template <class V>
class AllowedIps {
 public:
  void Insert(const IpPrefix& p, const V& v) { Table(p.family).Insert(p.addr, p.bits, v); }
  // Removes every prefix that maps to v.
  void RemoveValue(const V& v) {
    v4_.RemoveValue(v);
    v6_.RemoveValue(v);
  }
  void Remove(const IpPrefix& p, const V& v) { Table(p.family).Remove(p.addr, p.bits, v); }
  // addr holds 4 or 16 bytes depending on family.
  const V* Lookup(int family, const uint8_t* addr) const {
    std::array<uint8_t, 16> a{};
    std::memcpy(a.data(), addr, family == 4 ? 4 : 16);
    return (family == 4 ? v4_ : v6_).Lookup(a);
  }
  std::vector<IpPrefix> PrefixesOf(const V& v) const {
    std::vector<IpPrefix> out;
    v4_.Collect(v, 4, out);
    v6_.Collect(v, 6, out);
    return out;
  }
  void Clear() {
    v4_ = Family(32);
    v6_ = Family(128);
  }

 private:
  struct AddrHash {
    size_t operator()(const std::array<uint8_t, 16>& a) const {
      uint64_t x, y;
      std::memcpy(&x, a.data(), 8);
      std::memcpy(&y, a.data() + 8, 8);
      return size_t((x * 0x9E3779B97F4A7C15ull) ^ (y + 0x632BE59BD9B4E019ull + (x >> 29)));
    }
  };
  struct Family {
    explicit Family(int max) : max_bits(max), by_len(max + 1) {}
    int max_bits;
    std::vector<std::unordered_map<std::array<uint8_t, 16>, V, AddrHash>> by_len;
    std::bitset<129> present;

    static std::array<uint8_t, 16> Mask(std::array<uint8_t, 16> a, int bits) {
      for (int i = 0; i < 16; ++i) {
        int keep = bits - 8 * i;
        if (keep >= 8) continue;
        a[i] = keep <= 0 ? 0 : uint8_t(a[i] & (0xff << (8 - keep)));
      }
      return a;
    }
    void Insert(const std::array<uint8_t, 16>& a, int bits, const V& v) {
      by_len[bits][Mask(a, bits)] = v;
      present.set(bits);
    }
    void Remove(const std::array<uint8_t, 16>& a, int bits, const V& v) {
      auto& m = by_len[bits];
      auto it = m.find(Mask(a, bits));
      if (it != m.end() && it->second == v) m.erase(it);
      if (m.empty()) present.reset(bits);
    }
    void RemoveValue(const V& v) {
      for (int b = 0; b <= max_bits; ++b) {
        if (!present.test(b)) continue;
        std::erase_if(by_len[b], [&](const auto& kv) { return kv.second == v; });
        if (by_len[b].empty()) present.reset(b);
      }
    }
    const V* Lookup(const std::array<uint8_t, 16>& a) const {
      for (int b = max_bits; b >= 0; --b) {
        if (!present.test(b)) continue;
        auto it = by_len[b].find(Mask(a, b));
        if (it != by_len[b].end()) return &it->second;
      }
      return nullptr;
    }
    void Collect(const V& v, int family, std::vector<IpPrefix>& out) const {
      for (int b = max_bits; b >= 0; --b) {
        if (!present.test(b)) continue;
        for (const auto& [k, val] : by_len[b])
          if (val == v) out.push_back(IpPrefix{family, k, b});
      }
    }
  };
  Family& Table(int family) { return family == 4 ? v4_ : v6_; }

  Family v4_{32};
  Family v6_{128};
};

}  // namespace wireguard
