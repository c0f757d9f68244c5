#pragma once
// The configuration module's second half: each package's settings built from
// the one agent::config. Pure (no environment, no I/O), so start-up only adds
// what is live: running components, command runners, callbacks.
#include "agent/config.h"
#include "agent/dnshealth.h"
#include "agent/endpoints.h"
#include "agent/heartbeat.h"
#include "agent/punch.h"
#include "agent/relayloops.h"
#include "agent/watchdogs.h"
#include "backend/backend.h"
#include "carrier/carrier.h"
#include "masque/runner.h"
#include "wg/runner.h"

namespace agent {

// The backend client's address, identity and key files (the client cannot
// be copied, so it is filled in place).
void configureBackendClient(backend::Client& client, const config& c);

// The userspace WireGuard runner; the relay configuration (derp) and the
// command runner are start-up's. natOutIface is whatever c holds: start-up
// detects it first when unset.
wg::RunnerConfig runnerConfig(const config& c);
// The relay client's start-up test, diagnostics and extra QUIC endpoints.
RelaySettings relaySettings(const config& c);

// The kernel carrier and the period of the loop that keeps it registered
// (keeper and manager are start-up's).
carrier::ManagerConfig carrierConfig(const config& c);
CarrierLoopDeps carrierLoopDeps(const config& c);

// Relay egress without its token provider and backend clock. The device's own
// networks (tunnel and packet egress) are denied as targets.
masque::Config egressConfig(const config& c);

DNSProxyOptions dnsProxyOptions(const config& c);

// The loops' settings; start-up adds the client, runner and state holders.
PunchDeps punchDeps(const config& c);
EndpointDeps endpointDeps(const config& c);
HeartbeatDeps heartbeatDeps(const config& c);
TunWatchdogSettings tunWatchdogSettings(const config& c);

}  // namespace agent
