/*
 * Maps IPv4 and IPv6 prefixes to values and finds the value of the longest prefix that covers an
 * address. Each family keeps one hash map per prefix length and a bitset of the lengths in use, so
 * a lookup probes only those lengths, longest first, masking the address each time. A reverse
 * index from each value to its prefixes is kept in step with the maps by Insert, Remove and
 * RemoveValue. PrefixesOf reads only that index. V must be hashable and comparable with ==, since
 * it keys the index.
 */
#pragma once
// Cryptokey routing table: longest-prefix match over IPv4 and IPv6 prefixes.

#include <algorithm>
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

// Values are also indexed to their prefixes, so that replacing or listing one
// peer's prefixes costs in proportion to that peer, not to the whole table.
template <class V>
class AllowedIps {
 public:
  void Insert(IpPrefix p, const V& v) {
    p.addr = Family::Mask(p.addr, p.bits);
    Family& t = Table(p.family);
    // A prefix held by another value moves to v and leaves the old value's index list. The same
    // value returns early, so no prefix is listed twice.
    if (const V* old = t.Get(p.addr, p.bits)) {
      if (*old == v) return;
      Unindex(*old, p);
    }
    t.Insert(p.addr, p.bits, v);
    index_[v].push_back(p);
  }
  // Removes every prefix that maps to v.
  void RemoveValue(const V& v) {
    auto it = index_.find(v);
    if (it == index_.end()) return;
    for (const auto& p : it->second) Table(p.family).Erase(p.addr, p.bits);
    index_.erase(it);
  }
  void Remove(IpPrefix p, const V& v) {
    p.addr = Family::Mask(p.addr, p.bits);
    Family& t = Table(p.family);
    const V* cur = t.Get(p.addr, p.bits);
    // Only a prefix that currently maps to v is removed; any other call changes nothing.
    if (!cur || !(*cur == v)) return;
    t.Erase(p.addr, p.bits);
    Unindex(v, p);
  }
  // addr holds 4 or 16 bytes depending on family.
  const V* Lookup(int family, const uint8_t* addr) const {
    std::array<uint8_t, 16> a{};
    // The trailing 12 bytes stay zero for IPv4, matching how IPv4 keys are stored.
    std::memcpy(a.data(), addr, family == 4 ? 4 : 16);
    return (family == 4 ? v4_ : v6_).Lookup(a);
  }
  // IPv4 before IPv6, longer prefixes first, then in insertion order.
  std::vector<IpPrefix> PrefixesOf(const V& v) const {
    auto it = index_.find(v);
    if (it == index_.end()) return {};
    std::vector<IpPrefix> out = it->second;
    // stable_sort keeps insertion order among prefixes of equal family and length.
    std::stable_sort(out.begin(), out.end(), [](const IpPrefix& a, const IpPrefix& b) {
      if (a.family != b.family) return a.family < b.family;
      return a.bits > b.bits;
    });
    return out;
  }
  void Clear() {
    v4_ = Family(32);
    v6_ = Family(128);
    index_.clear();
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
    // Bit b is set exactly while by_len[b] is non-empty; 129 bits cover lengths 0 to 128.
    std::bitset<129> present;

    static std::array<uint8_t, 16> Mask(std::array<uint8_t, 16> a, int bits) {
      for (int i = 0; i < 16; ++i) {
        // Example with bits=20: bytes 0 and 1 are kept, byte 2 (keep=4) is masked with 0xf0, and
        // bytes 3 and later become zero.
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
    const V* Get(const std::array<uint8_t, 16>& a, int bits) const {
      const auto& m = by_len[bits];
      auto it = m.find(a);
      return it == m.end() ? nullptr : &it->second;
    }
    void Erase(const std::array<uint8_t, 16>& a, int bits) {
      auto& m = by_len[bits];
      m.erase(a);
      if (m.empty()) present.reset(bits);
    }
    const V* Lookup(const std::array<uint8_t, 16>& a) const {
      // A /0 entry is tried last, so it matches only when nothing longer does.
      for (int b = max_bits; b >= 0; --b) {
        if (!present.test(b)) continue;
        auto it = by_len[b].find(Mask(a, b));
        if (it != by_len[b].end()) return &it->second;
      }
      return nullptr;
    }
  };
  Family& Table(int family) { return family == 4 ? v4_ : v6_; }
  void Unindex(const V& v, const IpPrefix& p) {
    auto it = index_.find(v);
    if (it == index_.end()) return;
    std::erase(it->second, p);
    if (it->second.empty()) index_.erase(it);
  }

  Family v4_{32};
  Family v6_{128};
  std::unordered_map<V, std::vector<IpPrefix>> index_;
};

}  // namespace wireguard
