// Internal to the runtime's sources: the thread-local mark of a thread that runs one loop's
// handlers (the loop's worker, or the stand-in serving the loop while the worker is in a bridged
// step). Shared by the runtime and the blocking bridge; not for use outside async/.
#pragma once

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <cstddef>

namespace lanternwick {

class AsyncRuntime;
class BlockingPool;

struct LoopMark {
  AsyncRuntime* runtime;
  boost::asio::io_context* io;  // the loop
  size_t index;                 // the loop's place among the runtime's loops
  BlockingPool* pool;
  std::atomic<int>* stand_ins;  // stand-ins of any loop serving right now; the runtime waits for 0
};

// The mark of the calling thread: set on workers and on stand-ins while they serve, cleared
// while a bridged step runs; null elsewhere.
LoopMark* current_loop_mark();
void set_loop_mark(LoopMark* mark);

}  // namespace lanternwick
