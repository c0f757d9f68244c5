// Handshake, cookie and MAC processing of untrusted datagrams. Inputs are used both raw and
// as an XOR mask over valid messages, so that mutations reach past the first checks.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "wireguard/noise.h"

using namespace wireguard;

namespace {

struct World {
  Identity a, b;
  Handshake a_hs, b_hs;
  std::array<uint8_t, kInitiationSize> init{};
  std::array<uint8_t, kResponseSize> resp{};
  std::array<uint8_t, kCookieReplySize> cookie{};
  CookieChecker checker;
  World() {
    Key ka{}, kb{};
    ka[0] = 1;
    kb[0] = 2;
    a.Set(ka);
    b.Set(kb);
    a_hs.SetRemoteStatic(b.public_key);
    b_hs.SetRemoteStatic(a.public_key);
    a_hs.Precompute(a);
    b_hs.Precompute(b);
    CreateInitiation(a, a_hs, 1, 1'000'000'000, init);
    CookieGenerator g;
    g.Init(b.public_key);
    g.AddMacs(init, 0);
    auto r = ReadInitiation(b, init);
    Handshake h = b_hs;
    if (!r || !AcceptInitiation(b, h, *r, init, 0) || !CreateResponse(h, 2, resp)) abort();
    checker.Init(b);
    checker.CreateReply(init, 1, {}, 0, cookie);
  }
};

template <size_t N>
std::array<uint8_t, N> Mix(const std::array<uint8_t, N>& base, const uint8_t* d, size_t n) {
  auto m = base;
  for (size_t i = 0; i < n && i < N; ++i) m[i] ^= d[i];
  return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World w;
  if (size < 1) return 0;
  uint8_t mode = data[0];
  data++;
  size--;
  w.checker.CheckMac1({data, size});
  w.checker.CheckMac2({data, size}, {data, size / 2}, 0);
  switch (mode % 3) {
    case 0: {
      auto m = size == kInitiationSize ? [&] {
        std::array<uint8_t, kInitiationSize> x;
        std::memcpy(x.data(), data, size);
        return x;
      }() : Mix(w.init, data, size);
      if (auto r = ReadInitiation(w.b, m)) {
        Handshake h = w.b_hs;
        if (AcceptInitiation(w.b, h, *r, m, 0)) {
          std::array<uint8_t, kResponseSize> resp;
          if (!CreateResponse(h, 3, resp)) abort();
        }
      }
      break;
    }
    case 1: {
      auto m = Mix(w.resp, data, size);
      Handshake h = w.a_hs;
      auto keys = ConsumeResponse(w.a, h, m);
      // Sender index and MACs are checked elsewhere; the authenticated part must be intact.
      if (keys && std::memcmp(m.data() + 12, w.resp.data() + 12, 48) != 0) abort();
      break;
    }
    case 2: {
      auto m = Mix(w.cookie, data, size);
      CookieGenerator g;
      g.Init(w.b.public_key);
      std::array<uint8_t, kInitiationSize> init = w.init;
      g.AddMacs(init, 0);
      bool ok = g.ConsumeReply(m, 0);
      // Type and receiver index are the caller's to check; nonce and cookie are sealed.
      if (ok && std::memcmp(m.data() + 8, w.cookie.data() + 8, 56) != 0) abort();
      break;
    }
  }
  return 0;
}
