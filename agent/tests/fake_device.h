#pragma once
// The agent tests' WireGuard runner without root: a real userspace device on
// in-memory TUN and UDP (see wg/tests/mem_device.h for what is stood in for).
#include "wg/tests/mem_device.h"

namespace agent::testdev {

using wg::testdev::MemDevice;
using wg::testdev::privateKey;
using wg::testdev::publicKey;

}  // namespace agent::testdev
