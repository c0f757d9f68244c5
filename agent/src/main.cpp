#include <malloc.h>

#include "agent/cli.h"
#include "agent/startup.h"

int main(int argc, char** argv) {
  // --help, --version and status read no configuration and start nothing.
  if (auto exitCode = agent::cli::dispatch(argc, argv)) return *exitCode;
  // glibc raises its mmap threshold (and with it the trim threshold) to the
  // size of the largest block freed so far. After one large desired-peer set
  // every later body, document and device snapshot of that size would come from the
  // heap and stay resident once freed. Fixed thresholds keep such transient
  // blocks in their own mappings, returned when freed; the packet path does
  // not allocate, so the extra mmap calls fall on the control plane only.
  ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  ::mallopt(M_TRIM_THRESHOLD, 128 * 1024);
  // glibc gives each new thread an arena of its own, up to eight per CPU. The
  // blocking pool's threads build the large /status and /metrics answers and
  // peer changes in turn, so each of their arenas ended up holding megabytes
  // of fragments that a trim cannot return. The packet path does not
  // allocate; two arenas are enough for the rest.
  ::mallopt(M_ARENA_MAX, 2);
  return agent::runAgent(argc, argv);
}
