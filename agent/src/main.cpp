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
  // peer changes in turn, and every arena they touched kept megabytes of
  // fragments a trim cannot return: after a storm RssAnon stayed 50-60 %
  // above its start with eight arenas or two, and about 12 % with one. The
  // packet path does not allocate, and each thread's cache takes most small
  // blocks without the arena's lock.
  ::mallopt(M_ARENA_MAX, 1);
  return agent::runAgent(argc, argv);
}
