// Internal to the runtime's sources: the thread-local mark of a runtime worker, shared by the
// runtime and the blocking bridge. Not for use outside runtime/.
#pragma once

#include <boost/asio/io_context.hpp>

#include <atomic>

namespace lanternwick {

class AsyncRuntime;
class BlockingPool;

struct WorkerMark {
  AsyncRuntime* runtime;
  boost::asio::io_context* io;
  BlockingPool* pool;
  std::atomic<int>* stand_ins;  // stand-ins serving `io` right now; the runtime waits for 0
};

// The mark of the calling thread: set on workers and on stand-ins while they serve, cleared
// while a bridged step runs; null elsewhere.
WorkerMark* current_worker_mark();
void set_worker_mark(WorkerMark* mark);

}  // namespace lanternwick
