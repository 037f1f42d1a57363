// The stack size of the calling thread, as the system reports it, for tests of the threads that
// the service starts. Test-only; any thread.
#pragma once

#include <pthread.h>

#include <cstddef>

#include "platform/sized_thread.h"

namespace lanternwick::testing {

inline size_t own_stack_size() {
  pthread_attr_t attributes;
  if (pthread_getattr_np(pthread_self(), &attributes) != 0) return 0;
  size_t size = 0;
  pthread_attr_getstacksize(&attributes, &size);
  pthread_attr_destroy(&attributes);
  return size;
}

// The system hands a new thread the stack of an ended one up to four times larger than it asked
// for. Ending a thread of `stack_bytes` first leaves the closest fit for the next one of that size.
inline void leave_a_stack_of(size_t stack_bytes) {
  auto started = SizedThread::start(stack_bytes, [] {});
  if (started.ok()) started->join();
}

}  // namespace lanternwick::testing
