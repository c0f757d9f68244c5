/*
 * Sends service-manager notifications as datagrams to the Unix socket named by NOTIFY_SOCKET, and
 * runs the watchdog-ping and STATUS= loops. Notifier resolves the address and opens the socket
 * once, in its constructor; without both, each send does nothing. watchdogPingInterval turns the
 * watchdog timeout and pid variables into a ping interval of half the timeout. runStatusUpdates
 * polls a describer such as agentStatusDescriber and sends only text that changed. Send failures
 * are logged once per Notifier.
 */
#include "agent/sdnotify.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

#include <boost/asio/this_coro.hpp>

#include "common/asio.h"
#include "common/log.h"
#include "wg/runner.h"

namespace agent {

namespace asio = boost::asio;

namespace {

// Whole-string unsigned decimal only: empty input, a sign, spaces, trailing characters ("12a") and
// values past uint64 give nullopt.
std::optional<uint64_t> parseDecimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

Notifier::Notifier(std::string_view socketPath) {
  if (socketPath.empty()) return;
  // Only absolute paths and abstract names are the manager's; anything else
  // is not meant for us.
  if (socketPath.front() != '/' && socketPath.front() != '@') {
    common::logf("[device-agent] NOTIFY_SOCKET ignored: not an absolute path or abstract name");
    return;
  }
  // A path needs one byte for its NUL terminator. An abstract name does not, because its '@'
  // becomes the leading NUL. With Linux's 108-byte sun_path, that allows up to 107 path bytes or
  // 108 abstract bytes.
  if (socketPath.size() > sizeof(addr_.sun_path) - (socketPath.front() == '/' ? 1 : 0)) {
    common::logf("[device-agent] NOTIFY_SOCKET ignored: name too long");
    return;
  }
  addr_.sun_family = AF_UNIX;
  std::memcpy(addr_.sun_path, socketPath.data(), socketPath.size());
  // The address length is the offset of sun_path plus the name bytes.
  addrLen_ = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socketPath.size());
  if (socketPath.front() == '@') {
    // Abstract: a leading NUL, and the length counts no terminator.
    addr_.sun_path[0] = '\0';
  } else {
    addrLen_ += 1;
  }
  // Non-blocking, so a full receiver makes sendto fail instead of stalling the caller.
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    noteFailure("socket", errno);
    return;
  }
  fd_.reset(fd);
}

void Notifier::status(std::string_view text) const {
  // A line feed would start another assignment.
  std::string msg = "STATUS=";
  for (char c : text) msg.push_back(c == '\n' || c == '\r' ? ' ' : c);
  send(msg);
}

void Notifier::send(std::string_view message) const {
  // No socket means notifications are off; nothing is logged.
  if (!fd_) return;
  ssize_t n;
  do {
    n = ::sendto(fd_.get(), message.data(), message.size(), MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&addr_), addrLen_);
  } while (n < 0 && errno == EINTR);
  if (n < 0) noteFailure("send", errno);
}

void Notifier::noteFailure(std::string_view what, int err) const {
  // exchange makes only the first failure log, even across threads.
  if (failed_.exchange(true)) return;
  common::logf("[device-agent] service manager notification failed ({}): {}; further failures not logged", what,
               std::strerror(err));
}

std::optional<std::chrono::microseconds> watchdogPingInterval(const char* usec, const char* pid, pid_t self) {
  if (!usec) return std::nullopt;
  auto us = parseDecimal(usec);
  // 0 is "off"; UINT64_MAX (and anything past int64) is "infinity".
  if (!us || *us == 0 || *us > uint64_t(std::numeric_limits<int64_t>::max())) return std::nullopt;
  if (pid) {
    auto p = parseDecimal(pid);
    // If a pid is given, it must name this process; otherwise the watchdog belongs to another
    // process.
    if (!p || *p == 0 || *p != uint64_t(self)) return std::nullopt;
  }
  // Pings at half the timeout: 30000000 µs gives 15 s. A 1 µs timeout halves to 0 and is raised to
  // 1.
  return std::chrono::microseconds(std::max<int64_t>(1, int64_t(*us / 2)));
}

asio::awaitable<void> runWatchdogPings(common::Context ctx, const Notifier& n, std::chrono::microseconds interval) {
  // Plain statements, no co_await in a condition: GCC 12 built the loop
  // written as while (!ctx.done()) { ...; if (!co_await ...) } with a
  // dangling context.
  for (;;) {
    if (ctx.done()) co_return;
    n.watchdog();
    auto slept = co_await common::sleepFor(ctx, interval);
    if (!slept) co_return;
  }
}

asio::awaitable<void> runStatusUpdates(common::Context ctx, const Notifier& n,
                                       std::function<asio::awaitable<std::string>()> describe,
                                       std::chrono::nanoseconds period) {
  std::string last;
  // sent forces the first text out even when it equals the empty starting value of last.
  bool sent = false;
  while (!ctx.done()) {
    std::string text = co_await describe();
    // A cancellation during describe drops that text unsent.
    if (ctx.done()) co_return;
    if (!sent || text != last) {
      n.status(text);
      last = std::move(text);
      sent = true;
    }
    auto slept = co_await common::sleepFor(ctx, period);
    if (!slept) co_return;
  }
}

std::function<asio::awaitable<std::string>()> agentStatusDescriber(wg::Runner* runner,
                                                                   std::chrono::nanoseconds peerRecount) {
  struct Memory {
    std::optional<size_t> peers;
    std::optional<std::chrono::steady_clock::time_point> countedAt;
  };
  auto mem = std::make_shared<Memory>();
  return [runner, peerRecount, mem]() -> asio::awaitable<std::string> {
    if (!runner) co_return std::string("userspace wireguard off");
    auto now = std::chrono::steady_clock::now();
    // countedAt is set before the dump, so a failed dump is not retried until peerRecount passes;
    // the old count stays, and "?" shows until a dump first succeeds.
    if (!mem->countedAt || now - *mem->countedAt >= peerRecount) {
      mem->countedAt = now;
      // DumpPeers runs off the loop through common::offload, so the loop does not wait on the
      // device dump.
      auto dump = co_await common::offload([runner] { return runner->DumpPeers(); });
      if (dump) mem->peers = dump->size();
    }
    co_return fmt::format("peers={} relay={}", mem->peers ? std::to_string(*mem->peers) : std::string("?"),
                          relayStateWord(runner->RelayState()));
  };
}

// WebSocket alone gives "connected", QUIC alone "quic", both "connected+quic"; "refused" applies
// only when neither transport is connected.
std::string relayStateWord(const std::optional<wg::RelayStats>& relay) {
  if (!relay) return "none";
  if (relay->websocket.connected || relay->quic.connected) {
    if (!relay->quic.connected) return "connected";
    return relay->websocket.connected ? "connected+quic" : "quic";
  }
  if (relay->websocket.tokenRefused || relay->quic.tokenRefused) return "refused";
  return "connecting";
}

}  // namespace agent
