#include "dnsproxy/intercept.h"

#include "common/command.h"
#include "common/context.h"
#include "common/netaddr.h"
#include "common/strings.h"

namespace dnsproxy {

using common::Error;
using common::Status;

namespace {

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

std::vector<std::string> jump(const std::string& op, const std::string& iface) {
  return {op, "PREROUTING", "-i", iface, "-j", std::string(kChain)};
}

}  // namespace

Status runInterceptCommand(const std::string& program, const std::vector<std::string>& args) {
  auto r = common::runCommand(common::Context::background(), program, args);
  if (!r.error) return {};
  std::string joined;
  for (const auto& a : args) {
    if (!joined.empty()) joined += ' ';
    joined += a;
  }
  return common::fail(Error::withCause(
      fmt::format("{} {}: {}: {}", program, joined, r.error->message(), common::trimSpace(r.output)), *r.error));
}

common::Result<std::unique_ptr<Interceptor>> newInterceptor(const std::vector<std::string>& interfaces,
                                                            std::string_view destination, CommandRunner run) {
  if (!run) return common::fail("DNS interceptor command runner is required");
  auto hp = common::splitHostPort(common::trimSpace(destination));
  if (!hp) return common::fail(Error::wrap("parse DNS interceptor destination", hp.error()));
  auto ip = common::parseIP(hp->host);
  // A wildcard is no destination to redirect to (and a proxy listening on
  // every address would find itself among the system's nameservers).
  if (!ip || !ip->zone.empty() || ip->isUnspecified() || hp->port != "53")
    return common::fail("DNS interceptor destination must be an IP on port 53");
  std::unique_ptr<Interceptor> i(new Interceptor());
  for (const auto& raw : interfaces) {
    auto name = std::string(common::trimSpace(raw));
    if (!validInterface(name)) return common::fail(fmt::format("invalid DNS interceptor interface {}", common::quote(raw)));
    if (std::find(i->interfaces_.begin(), i->interfaces_.end(), name) == i->interfaces_.end())
      i->interfaces_.push_back(name);
  }
  if (i->interfaces_.empty()) return common::fail("DNS interceptor requires at least one interface");
  i->destination_ = common::joinHostPort(hp->host, "53");
  i->ipv6_ = ip->is6();
  i->run_ = std::move(run);
  return i;
}

Status Interceptor::ipt(std::vector<std::string> args) {
  std::vector<std::string> full{"-w", "2", "-t", "nat"};
  full.insert(full.end(), args.begin(), args.end());
  // An IPv6 destination can only be a DNAT target in the IPv6 tables.
  return run_(ipv6_ ? "ip6tables" : "iptables", full);
}

Status Interceptor::ensureLocked() {
  if (auto st = ipt({"-N", std::string(kChain)}); !st) {
    if (!ipt({"-L", std::string(kChain), "-n"})) return st;
  }
  for (const std::string proto : {"udp", "tcp"}) {
    if (!ipt(redirect("-C", proto, destination_))) {
      if (auto st = ipt(redirect("-A", proto, destination_)); !st) return st;
    }
  }
  for (const auto& iface : interfaces_) {
    if (!ipt(jump("-C", iface))) {
      if (auto st = ipt(jump("-A", iface)); !st) return st;
    }
  }
  return {};
}

Status Interceptor::disableLocked() {
  for (const auto& iface : interfaces_) {
    // Copies left by crashed runs go too; a missing jump ends the loop.
    for (int i = 0; i < 8; ++i)
      if (!ipt(jump("-D", iface))) break;
  }
  std::vector<Error> errs;
  auto chainExists = [this] { return bool(ipt({"-L", std::string(kChain), "-n"})); };
  if (auto st = ipt({"-F", std::string(kChain)}); !st && chainExists()) errs.push_back(st.error());
  if (auto st = ipt({"-X", std::string(kChain)}); !st && chainExists()) errs.push_back(st.error());
  if (errs.empty()) return {};
  std::string text;
  for (const auto& e : errs) {
    if (!text.empty()) text += "; ";
    text += e.message();
  }
  return common::fail(Error::withCause(text, errs.front()));
}

Status Interceptor::Enable() {
  std::lock_guard lk(mu_);
  if (auto st = disableLocked(); !st) return st;
  if (auto st = ensureLocked(); !st) {
    (void)disableLocked();  // no partial rules stay behind
    return st;
  }
  enabled_ = true;
  return {};
}

Status Interceptor::Ensure() {
  std::lock_guard lk(mu_);
  if (!enabled_) return common::fail("DNS interception is disabled");
  return ensureLocked();
}

Status Interceptor::Disable() {
  std::lock_guard lk(mu_);
  auto st = disableLocked();
  enabled_ = false;
  return st;
}

Status RemoveLeftoverInterception(const std::vector<std::string>& interfaces, CommandRunner run) {
  // Removal ignores the destination; its family only picks iptables or ip6tables.
  std::vector<Error> errs;
  for (std::string_view dest : {"127.0.0.1:53", "[::1]:53"}) {
    auto ic = newInterceptor(interfaces, dest, run);
    if (!ic) return common::fail(ic.error());
    if (auto st = (*ic)->Disable(); !st) errs.push_back(st.error());
  }
  if (errs.empty()) return {};
  return common::fail(errs.front());
}

}  // namespace dnsproxy
