/*
 * Names the calling thread through pthreads, truncating to 15 bytes. ThreadNameScope saves the
 * current name, applies a new one and restores the saved name in its destructor.
 */
#include "common/thread.h"

#include <pthread.h>

#include <string>

namespace common {

void nameThread(std::string_view name) {
  // Linux limits thread names to 16 bytes including the NUL, and a longer name would make
  // pthread_setname_np fail.
  std::string n(name.substr(0, 15));
  pthread_setname_np(pthread_self(), n.c_str());
}

ThreadNameScope::ThreadNameScope(std::string_view name) {
  // A failure here is ignored.
  pthread_getname_np(pthread_self(), old_, sizeof old_);
  nameThread(name);
}

ThreadNameScope::~ThreadNameScope() { pthread_setname_np(pthread_self(), old_); }

}  // namespace common
