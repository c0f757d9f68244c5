#pragma once
// Thread names, as `top -H`, /proc/PID/task/*/comm and debuggers show them.
#include <string_view>

namespace common {

// Names the calling thread; the kernel keeps the first 15 characters.
void nameThread(std::string_view name);

// A new thread starts with its creator's name: this names the calling thread
// for its lifetime and then restores the old name, so that threads a library
// starts inside it (a thread pool) carry the name.
class ThreadNameScope {
 public:
  explicit ThreadNameScope(std::string_view name);
  ~ThreadNameScope();
  ThreadNameScope(const ThreadNameScope&) = delete;
  ThreadNameScope& operator=(const ThreadNameScope&) = delete;

 private:
  char old_[16] = {};
};

}  // namespace common
