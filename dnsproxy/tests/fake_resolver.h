#pragma once
// A Resolver standing in for the upstreams in the proxy's own tests: it
// answers by turning the query into a response, or misbehaves on request.
#include <atomic>
#include <chrono>
#include <string>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/asio.h"
#include "dnsproxy/resolver.h"

namespace dnstest {

class FakeResolver : public dnsproxy::Resolver {
 public:
  enum class Mode { Answer, WrongID, NotResponse, Short, Fail, Slow, Huge };
  std::atomic<Mode> mode{Mode::Answer};
  std::atomic<int> calls{0};

  // The query with QR and RA set and one fake answer count: recognisably the
  // upstream's bytes.
  static std::string answerFor(const std::string& q) {
    std::string r = q;
    r[2] = char(uint8_t(r[2]) | 0x80);
    r[3] = char(uint8_t(r[3]) | 0x80);
    r += "UPSTREAM";
    return r;
  }

  boost::asio::awaitable<common::Result<dnsproxy::Answer>> Exchange(common::Context ctx, std::string q) override {
    calls++;
    switch (mode.load()) {
      case Mode::Answer:
        co_return dnsproxy::Answer{answerFor(q), "fake"};
      case Mode::WrongID: {
        auto r = answerFor(q);
        r[0] = char(r[0] ^ 0x55);
        co_return dnsproxy::Answer{r, "fake"};
      }
      case Mode::NotResponse:
        co_return dnsproxy::Answer{q, "fake"};
      case Mode::Short:
        co_return dnsproxy::Answer{answerFor(q).substr(0, 11), "fake"};
      case Mode::Fail:
        co_return std::unexpected(common::Error("fake upstream down"));
      case Mode::Slow: {
        // Waits for the proxy's query timeout (or its close).
        auto st = co_await common::sleepFor(ctx, std::chrono::seconds(30));
        if (!st) co_return std::unexpected(st.error());
        co_return dnsproxy::Answer{answerFor(q), "fake"};
      }
      case Mode::Huge: {
        auto r = answerFor(q);
        r.resize(70000, 'x');
        co_return dnsproxy::Answer{r, "fake"};
      }
    }
    co_return std::unexpected(common::Error("unreachable"));
  }
};

}  // namespace dnstest
