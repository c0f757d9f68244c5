#pragma once
// The runner's system networking steps, shared by start-up and EnsureSystemNetworking.
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/context.h"
#include "common/error.h"
#include "wg/runner.h"

namespace wg {

// Interface up with its address, IPv4 forwarding, and the forward and
// masquerade rules out of natIface (none when empty), each rule added only
// when missing. Every argument is named before its await (see CommandRunner).
boost::asio::awaitable<common::Status> ensureNetworking(const CommandRunner& cmd, const common::Context& ctx,
                                                        const std::string& iface, const std::string& cidr,
                                                        const std::string& natIface);

}  // namespace wg
