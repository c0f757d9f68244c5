// System networking around the interface: commands run without a shell and
// awaited, the interface address, forwarding and the NAT rules.
#include "sysnet.h"

#include "common/command.h"
#include "common/strings.h"

namespace wg {

using common::Error;
using common::fail;
using common::Status;

namespace {

// Every argument below is named before its await (see CommandRunner).
boost::asio::awaitable<Status> ensureInterfaceAddress(const CommandRunner& cmd, const common::Context& ctx,
                                                      const std::string& iface, const std::string& cidr) {
  // The link is brought up first; if that fails, no address is set. "address replace" adds the
  // address or updates it in place, so running this again does not fail on an address that is
  // already there.
  const std::string ip = "ip";
  const std::vector<std::string> up{"link", "set", "dev", iface, "up"}, addr{"address", "replace", cidr, "dev", iface};
  if (auto st = co_await cmd(ctx, ip, up); !st) co_return st;
  co_return co_await cmd(ctx, ip, addr);
}

boost::asio::awaitable<Status> ensureNatMasquerade(const CommandRunner& cmd, const common::Context& ctx,
                                                   const std::string& iface, const std::string& natIface) {
  // An empty NAT interface means no forward or masquerade rules at all, and this counts as
  // success.
  if (natIface.empty()) co_return Status{};
  const std::string iptables = "iptables";
  const std::vector<std::vector<std::string>> rules = {
      {"FORWARD", "-i", iface, "-j", "ACCEPT"},
      {"FORWARD", "-o", iface, "-j", "ACCEPT"},
  };
  for (const auto& r : rules) {
    std::vector<std::string> check = {"-C"};
    check.insert(check.end(), r.begin(), r.end());
    // Any failure of the -C check, not only "rule absent", leads to an attempt to append the rule.
    auto present = co_await cmd(ctx, iptables, check);
    if (present) continue;
    std::vector<std::string> add = {"-A"};
    add.insert(add.end(), r.begin(), r.end());
    if (auto st = co_await cmd(ctx, iptables, add); !st) co_return st;
  }
  // The masquerade rule lives in the nat table, so both the check and the append carry "-t nat".
  std::vector<std::string> natRule = {"POSTROUTING", "-o", natIface, "-j", "MASQUERADE"};
  std::vector<std::string> check = {"-t", "nat", "-C"};
  check.insert(check.end(), natRule.begin(), natRule.end());
  auto present = co_await cmd(ctx, iptables, check);
  if (!present) {
    std::vector<std::string> add = {"-t", "nat", "-A"};
    add.insert(add.end(), natRule.begin(), natRule.end());
    if (auto st = co_await cmd(ctx, iptables, add); !st) co_return st;
  }
  co_return Status{};
}

// Parameters are taken by value, so the coroutine frame owns its copies and callers' references
// need not live past the first suspension. A failure reads like "iptables -C FORWARD …: <message>
// (<trimmed output>)", with the run's error attached as the cause.
boost::asio::awaitable<Status> runWithin(std::chrono::nanoseconds limit, common::Context ctx, std::string cmd,
                                         std::vector<std::string> args) {
  common::CommandOptions o;
  o.timeout = limit;
  auto r = co_await common::runCommandAsync(ctx, cmd, args, std::move(o));
  if (!r.error) co_return Status{};
  co_return fail(Error::withCause(fmt::format("{} {}: {} ({})", cmd, common::join(args, " "), r.error->message(),
                                              common::trimSpace(r.output)),
                                  *r.error));
}

}  // namespace

boost::asio::awaitable<Status> ensureNetworking(const CommandRunner& cmd, const common::Context& ctx,
                                                const std::string& iface, const std::string& cidr,
                                                const std::string& natIface) {
  if (auto st = co_await ensureInterfaceAddress(cmd, ctx, iface, cidr); !st) co_return st;
  const std::string sysctl = "sysctl";
  const std::vector<std::string> forward{"-w", "net.ipv4.ip_forward=1"};
  if (auto st = co_await cmd(ctx, sysctl, forward); !st) co_return st;
  co_return co_await ensureNatMasquerade(cmd, ctx, iface, natIface);
}

boost::asio::awaitable<Status> run(const common::Context& ctx, const std::string& cmd,
                                   const std::vector<std::string>& args) {
  // Returns the awaitable without awaiting it; runWithin has already copied ctx, cmd and args into
  // its own frame.
  return runWithin(kCommandTimeLimit, ctx, cmd, args);
}

// The limit is captured by value, so every command run by the returned runner gets the same
// timeout.
CommandRunner commandRunnerWithin(std::chrono::nanoseconds limit) {
  return [limit](const common::Context& ctx, const std::string& cmd, const std::vector<std::string>& args) {
    return runWithin(limit, ctx, cmd, args);
  };
}

std::string Runner::natOutInterface() const {
  std::lock_guard lk(natMu);
  return natOutIface;
}

// A non-blank override wins, otherwise the stored interface is used. The stored value changes only
// after every step has succeeded and only to a non-empty name, and natMu is never held across an
// await.
boost::asio::awaitable<Status> Runner::EnsureSystemNetworking(common::Context ctx, std::string natOverride) {
  if (ifaceName.empty() || addressCIDR.empty()) co_return fail("missing runner iface/address");
  std::string nat(common::trimSpace(natOverride));
  if (nat.empty()) nat = std::string(common::trimSpace(natOutInterface()));
  if (auto st = co_await ensureNetworking(commands, ctx, ifaceName, addressCIDR, nat); !st) co_return st;
  if (!nat.empty()) {
    std::lock_guard lk(natMu);
    natOutIface = nat;
  }
  co_return Status{};
}

}  // namespace wg
