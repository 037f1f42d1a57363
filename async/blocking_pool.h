// The elastic pool of blocking threads under the runtime: at most `max_threads` threads (each with
// the runtime's stack size), started on demand, each ending after the idle timeout. The blocking
// bridge takes its stand-in threads from here and `spawn_blocking` its jobs.
// Thread-safety: any thread may submit; `drain` and the destructor run the queued jobs and wait for
// every thread to end.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace lanternwick {

class BlockingPool {
 public:
  BlockingPool(size_t max_threads, std::chrono::milliseconds idle_timeout, size_t stack_bytes);
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues `job`; starts a thread when none is idle and the cap allows. When the system refuses
  // a thread and none is alive to run the job, the process stops with a message naming the error.
  void submit(std::function<void()> job);

  // Runs the queued jobs and waits until every thread has ended. A job submitted later still runs,
  // on a thread that ends when the queue is empty.
  void drain();

  size_t live_threads() const;
  // Threads started over the pool's life; tests use it to see how many hand-overs happened.
  size_t threads_started() const;
  size_t jobs_submitted() const;

  struct State;  // shared with the pool's threads, defined in the .cc

 private:
  std::shared_ptr<State> state_;
};

}  // namespace lanternwick
