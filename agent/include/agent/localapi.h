#pragma once
// Handlers of the local HTTP API.
#include <string_view>

#include "agent/httpserver.h"
#include "backend/backend.h"
#include "common/context.h"
#include "wg/runner.h"

namespace agent {

// True for 127.0.0.0/8 and ::1 (IPv4-mapped forms included); the port, when
// present, is split off first. Anything unparsable is not loopback.
bool isLoopbackRemote(std::string_view remoteAddr);

// POST /reconcile: fetch the desired peers now and apply them. Loopback only.
HttpHandler reconcileHandler(common::Context root, backend::Client* client, wg::Runner* runner);

}  // namespace agent
