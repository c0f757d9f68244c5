#pragma once
// Finding the interface of the default route, for NAT.
#include <chrono>
#include <string>
#include <string_view>

#include "common/context.h"

namespace agent {

// The first valid interface name after a "dev" field, or empty.
std::string parseDevFromIPRouteOutput(std::string_view out);
// "ip route show default", then "ip route get 1.1.1.1"; empty when neither
// names one. A context that ends kills a command that hangs.
std::string detectDefaultRouteInterface(const common::Context& ctx = common::Context::background());
// Tries every 500 ms until found, maxWait passes or the context ends.
std::string detectDefaultRouteInterfaceWithRetry(const common::Context& ctx, std::chrono::nanoseconds maxWait);

}  // namespace agent
