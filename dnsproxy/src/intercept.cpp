/*
 * Installs and removes NAT rules that send DNS traffic (UDP and TCP to port 53) arriving on chosen
 * interfaces to one destination address, by running iptables or ip6tables through a pluggable
 * CommandRunner. newInterceptor checks the interfaces and destination. Enable first clears any old
 * rules, then builds a chain of DNAT rules with one PREROUTING jump per interface, and undoes
 * everything if a step fails. Ensure adds back missing rules while interception is enabled, and
 * Disable removes them. Enable, Ensure and Disable take turns through acquire/release, a
 * first-come handoff that lets only one rule change run at a time. The blocking variants run the
 * coroutine on a private io_context.
 */
#include "dnsproxy/intercept.h"

#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/command.h"
#include "common/context.h"
#include "common/netaddr.h"
#include "common/strings.h"

namespace dnsproxy {

namespace asio = boost::asio;
using common::Error;
using common::Status;

namespace {

// Accepts 1 to 15 characters from letters, digits, '.', '_' and '-'. For example, "eth0" passes,
// "br lan" fails on the space, and a 16-character name fails on length.
bool validInterface(std::string_view n) {
  if (n.empty() || n.size() > 15) return false;
  for (unsigned char c : n) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == '-';
    if (!ok) return false;
  }
  return true;
}

std::vector<std::string> redirect(const std::string& op, const std::string& proto, const std::string& dest) {
  return {op, std::string(kChain), "-p", proto, "--dport", "53", "-j", "DNAT", "--to-destination", dest};
}

// Builds a PREROUTING rule that sends packets arriving on iface into kChain, with op choosing
// append, check or delete.
std::vector<std::string> jump(const std::string& op, const std::string& iface) {
  return {op, "PREROUTING", "-i", iface, "-j", std::string(kChain)};
}

}  // namespace

namespace {

// Runs the command under both ctx and the time limit. On failure, the error text holds the
// program, the joined arguments, the error and the trimmed output, and keeps the runner's error as
// its cause.
asio::awaitable<Status> runWithin(std::chrono::nanoseconds limit, common::Context ctx, std::string program,
                                  std::vector<std::string> args) {
  common::CommandOptions o;
  o.timeout = limit;
  auto r = co_await common::runCommandAsync(ctx, program, args, std::move(o));
  if (!r.error) co_return Status{};
  std::string joined;
  for (const auto& a : args) {
    if (!joined.empty()) joined += ' ';
    joined += a;
  }
  co_return common::fail(Error::withCause(
      fmt::format("{} {}: {}: {}", program, joined, r.error->message(), common::trimSpace(r.output)), *r.error));
}

// For callers with no loop turning: op runs on a private one.
Status runBlocking(asio::awaitable<Status> op) {
  asio::io_context io(1);
  std::optional<Status> out;
  // An exception escaping op becomes a generic failure instead of propagating out of io.run().
  asio::co_spawn(io, std::move(op), [&out](std::exception_ptr e, Status st) {
    out = e ? Status(common::fail("DNS interception command runner failed")) : std::move(st);
  });
  // op is the only work on this context, so run() returns once it has finished.
  io.run();
  // Reached only if the completion handler never ran.
  if (!out) return common::fail("DNS interception command runner failed");
  return std::move(*out);
}

}  // namespace

asio::awaitable<Status> runInterceptCommand(const common::Context& ctx, const std::string& program,
                                            const std::vector<std::string>& args) {
  // The default runner, bounded by kInterceptCommandLimit.
  return runWithin(kInterceptCommandLimit, ctx, program, args);
}

CommandRunner interceptCommandRunnerWithin(std::chrono::nanoseconds limit) {
  // The limit is captured by value, so the returned runner stays usable after this call returns.
  return [limit](const common::Context& ctx, const std::string& program, const std::vector<std::string>& args) {
    return runWithin(limit, ctx, program, args);
  };
}

common::Result<std::unique_ptr<Interceptor>> newInterceptor(const std::vector<std::string>& interfaces,
                                                            std::string_view destination, CommandRunner run) {
  if (!run) return common::fail("DNS interceptor command runner is required");
  // The destination must be host:port. It must be a plain (unzoned, non-wildcard) IP on port 53.
  auto hp = common::splitHostPort(common::trimSpace(destination));
  if (!hp) return common::fail(Error::wrap("parse DNS interceptor destination", hp.error()));
  auto ip = common::parseIP(hp->host);
  // A wildcard is no destination to redirect to (and a proxy listening on
  // every address would find itself among the system's nameservers).
  if (!ip || !ip->zone.empty() || ip->isUnspecified() || hp->port != "53")
    return common::fail("DNS interceptor destination must be an IP on port 53");
  std::unique_ptr<Interceptor> i(new Interceptor());
  // Names are trimmed and validated, and duplicates are dropped while first-seen order is kept. A
  // single invalid name fails the whole call.
  for (const auto& raw : interfaces) {
    auto name = std::string(common::trimSpace(raw));
    if (!validInterface(name)) return common::fail(fmt::format("invalid DNS interceptor interface {}", common::quote(raw)));
    if (std::find(i->interfaces_.begin(), i->interfaces_.end(), name) == i->interfaces_.end())
      i->interfaces_.push_back(name);
  }
  if (i->interfaces_.empty()) return common::fail("DNS interceptor requires at least one interface");
  // Rebuilt through joinHostPort so an IPv6 host gets brackets, for example "::1" becomes
  // "[::1]:53".
  i->destination_ = common::joinHostPort(hp->host, "53");
  // Chooses between iptables and ip6tables in ipt().
  i->ipv6_ = ip->is6();
  i->run_ = std::move(run);
  return i;
}

asio::awaitable<Status> Interceptor::ipt(const common::Context& ctx, const std::vector<std::string>& args) {
  // "-w 2" waits up to two seconds for the xtables lock instead of failing at once, and "-t nat"
  // selects the NAT table for every rule.
  std::vector<std::string> full{"-w", "2", "-t", "nat"};
  full.insert(full.end(), args.begin(), args.end());
  // An IPv6 destination can only be a DNAT target in the IPv6 tables.
  const std::string program = ipv6_ ? "ip6tables" : "iptables";
  co_return co_await run_(ctx, program, full);
}

// Every argument below is named before its await (see CommandRunner).
asio::awaitable<Status> Interceptor::ensureRules(common::Context ctx) {
  const std::string chain(kChain);
  const std::vector<std::string> create{"-N", chain}, list{"-L", chain, "-n"};
  // Creating the chain fails when it already exists. The create error is returned only if listing
  // the chain also fails.
  if (auto st = co_await ipt(ctx, create); !st) {
    auto listed = co_await ipt(ctx, list);
    if (!listed) co_return st;
  }
  const std::vector<std::string> protos{"udp", "tcp"};
  // For each protocol, -C fails when the rule is absent, and only then is it appended. Repeated
  // calls therefore never duplicate rules.
  for (const auto& proto : protos) {
    const auto check = redirect("-C", proto, destination_), add = redirect("-A", proto, destination_);
    auto present = co_await ipt(ctx, check);
    if (!present) {
      if (auto st = co_await ipt(ctx, add); !st) co_return st;
    }
  }
  // The jumps are added after the chain exists and holds its DNAT rules, because a jump cannot
  // target a chain that does not exist.
  for (const auto& iface : interfaces_) {
    const auto check = jump("-C", iface), add = jump("-A", iface);
    auto present = co_await ipt(ctx, check);
    if (!present) {
      if (auto st = co_await ipt(ctx, add); !st) co_return st;
    }
  }
  co_return Status{};
}

asio::awaitable<Status> Interceptor::removeRules(common::Context ctx) {
  for (const auto& iface : interfaces_) {
    const auto del = jump("-D", iface);
    // Copies left by crashed runs go too; a missing jump ends the loop.
    for (int i = 0; i < 8; ++i) {
      // A failed delete ends the loop, so at most 8 copies per interface are removed.
      auto removed = co_await ipt(ctx, del);
      if (!removed) break;
    }
  }
  std::vector<Error> errs;
  const std::string chain(kChain);
  const std::vector<std::string> list{"-L", chain, "-n"}, flush{"-F", chain}, remove{"-X", chain};
  // The jumps are already gone at this point. The chain must be flushed before -X, since a
  // non-empty or referenced chain cannot be deleted.
  const std::vector<const std::vector<std::string>*> steps{&flush, &remove};
  for (const auto* step : steps) {
    auto st = co_await ipt(ctx, *step);
    if (st) continue;
    // A failed step counts as an error only if the chain still exists. An already-absent chain is
    // therefore success.
    auto chainExists = co_await ipt(ctx, list);
    if (chainExists) errs.push_back(st.error());
  }
  if (errs.empty()) co_return Status{};
  std::string text;
  for (const auto& e : errs) {
    if (!text.empty()) text += "; ";
    text += e.message();
  }
  // All messages are joined with "; ", and the first error is kept as the cause.
  co_return common::fail(Error::withCause(text, errs.front()));
}

asio::awaitable<void> Interceptor::acquire() {
  // Free: take the gate at once without suspending.
  if (!busy_) {
    busy_ = true;
    co_return;
  }
  // A timer that never expires serves as a parked wait. waiters_ keeps only a weak reference, and
  // the shared_ptr lives in this coroutine's frame.
  auto turn = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                   asio::steady_timer::time_point::max());
  waiters_.push_back(turn);
  boost::system::error_code ec;
  // The wait completes when release() changes the expiry, which aborts the pending wait. ec
  // absorbs that abort.
  co_await turn->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  // Handed over by release(): busy_ stayed true.
}

void Interceptor::release() {
  // Hands the gate to waiters in arrival order, skipping those whose coroutine has already been
  // destroyed. busy_ is cleared only when no live waiter is left.
  while (!waiters_.empty()) {
    auto next = waiters_.front().lock();
    waiters_.pop_front();
    if (next) {
      next->expires_at(asio::steady_timer::time_point::min());  // wakes it
      return;
    }
  }
  busy_ = false;
}

namespace {

// Runs f on scope exit, so release() happens on every co_return path, early failures included.
struct Release {
  std::function<void()> f;
  ~Release() { f(); }
};

}  // namespace

asio::awaitable<Status> Interceptor::Enable(common::Context ctx) {
  co_await acquire();
  Release hold{[this] { release(); }};
  // Old rules are cleared first, so rules left with another destination or interface set do not
  // survive.
  if (auto st = co_await removeRules(ctx); !st) co_return st;
  if (auto st = co_await ensureRules(ctx); !st) {
    // Not under ctx: a step killed because ctx ended must still leave no
    // partial rules behind.
    const common::Context detached = common::Context::background();
    (void)co_await removeRules(detached);
    co_return st;
  }
  std::lock_guard lk(mu_);
  // Set only after every rule is in place.
  enabled_ = true;
  co_return Status{};
}

asio::awaitable<Status> Interceptor::Ensure(common::Context ctx) {
  co_await acquire();
  Release hold{[this] { release(); }};
  {
    std::lock_guard lk(mu_);
    // Ensure only restores rules while enabled. It never turns interception on.
    if (!enabled_) co_return common::fail("DNS interception is disabled");
  }
  co_return co_await ensureRules(ctx);
}

asio::awaitable<Status> Interceptor::disableUngated(common::Context ctx) {
  auto st = co_await removeRules(ctx);
  std::lock_guard lk(mu_);
  // Cleared even when removal failed.
  enabled_ = false;
  co_return st;
}

asio::awaitable<Status> Interceptor::Disable(common::Context ctx) {
  co_await acquire();
  Release hold{[this] { release(); }};
  co_return co_await disableUngated(ctx);
}

// Skips the gate, since it runs on its own io_context. The background context keeps removal from
// being cut short.
Status Interceptor::DisableBlocking() { return runBlocking(disableUngated(common::Context::background())); }

asio::awaitable<Status> RemoveLeftoverInterception(common::Context ctx, const std::vector<std::string>& interfaces,
                                                   const CommandRunner& run) {
  // Removal ignores the destination; its family only picks iptables or ip6tables.
  std::vector<Error> errs;
  // One throwaway interceptor per family clears rules from both iptables and ip6tables. Both
  // families are attempted even if the first fails, and the first error is returned. An invalid
  // interface list fails before any command runs.
  const std::vector<std::string> dests{"127.0.0.1:53", "[::1]:53"};
  for (const auto& dest : dests) {
    auto ic = newInterceptor(interfaces, dest, run);
    if (!ic) co_return common::fail(ic.error());
    auto st = co_await (*ic)->Disable(ctx);
    if (!st) errs.push_back(st.error());
  }
  if (errs.empty()) co_return Status{};
  co_return common::fail(errs.front());
}

Status RemoveLeftoverInterceptionBlocking(const std::vector<std::string>& interfaces, const CommandRunner& run) {
  return runBlocking(RemoveLeftoverInterception(common::Context::background(), interfaces, run));
}

}  // namespace dnsproxy
