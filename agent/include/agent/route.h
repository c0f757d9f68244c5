#pragma once
// Finding the interface of the default route, for NAT.
#include <chrono>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/context.h"

namespace agent {

// The first valid interface name after a "dev" field, or empty.
std::string parseDevFromIPRouteOutput(std::string_view out);
// How long one ip command of the detection may run before it is killed.
inline constexpr std::chrono::seconds kRouteCommandLimit{10};
// "ip route show default", then "ip route get 1.1.1.1"; empty when neither
// names one. Each command is awaited on the caller's executor and killed
// after limit or when the context ends.
boost::asio::awaitable<std::string> detectDefaultRouteInterfaceAsync(common::Context ctx,
                                                                     std::chrono::nanoseconds limit);
// The same on a loop of its own with kRouteCommandLimit, blocking the caller
// (start-up, which has no loop turning yet).
std::string detectDefaultRouteInterface(const common::Context& ctx = common::Context::background());
// Tries every 500 ms until found, maxWait passes or the context ends.
std::string detectDefaultRouteInterfaceWithRetry(const common::Context& ctx, std::chrono::nanoseconds maxWait);

}  // namespace agent
