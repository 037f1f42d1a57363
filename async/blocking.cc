#include "async/blocking.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "platform/sized_thread.h"
#include "async/runtime_internal.h"

namespace lanternwick {

namespace asio = boost::asio;

namespace blocking_detail {

namespace {

// One hand-over of a loop from its worker to a stand-in and back.
struct HandOver {
  enum class Phase { queued, serving, left, called_off };
  std::mutex mutex;
  std::condition_variable changed;
  Phase phase = Phase::queued;  // guarded by `mutex`
  std::atomic<bool> step_over{false};
};

void serve_as_stand_in(LoopMark mark, const std::shared_ptr<HandOver>& hand) {
  {
    std::lock_guard lock(hand->mutex);
    if (hand->phase == HandOver::Phase::called_off) {
      mark.stand_ins->fetch_sub(1);
      return;
    }
    hand->phase = HandOver::Phase::serving;
  }
  set_loop_mark(&mark);
  // One handler at a time, so the worker can take its loop back between two of them.
  while (!hand->step_over.load(std::memory_order_acquire) && !mark.io->stopped()) {
    try {
      mark.io->run_one();
    } catch (...) {
      // As on a worker: a failed bare handler does not end the stand-in's service.
    }
  }
  set_loop_mark(nullptr);
  mark.stand_ins->fetch_sub(1);
  std::lock_guard lock(hand->mutex);
  hand->phase = HandOver::Phase::left;
  hand->changed.notify_all();
}

// Takes the loop back from the stand-in: it is called off when it has not started yet; otherwise
// a wake-up ends its wait in `run_one`, and the worker waits until it has left.
void take_back(LoopMark* mark, const std::shared_ptr<HandOver>& hand) {
  hand->step_over.store(true, std::memory_order_release);
  std::unique_lock lock(hand->mutex);
  if (hand->phase == HandOver::Phase::queued) {
    hand->phase = HandOver::Phase::called_off;
  } else {
    asio::post(*mark->io, [] {});
    hand->changed.wait(lock, [&] { return hand->phase == HandOver::Phase::left; });
  }
  lock.unlock();
  set_loop_mark(mark);
}

}  // namespace

void run_in_place(void (*step)(void*), void* arg) {
  LoopMark* mark = current_loop_mark();
  if (mark == nullptr) {
    step(arg);
    return;
  }
  auto hand = std::make_shared<HandOver>();
  mark->stand_ins->fetch_add(1);
  mark->pool->submit([copy = *mark, hand] { serve_as_stand_in(copy, hand); });
  struct Restore {
    LoopMark* mark;
    const std::shared_ptr<HandOver>& hand;
    ~Restore() { take_back(mark, hand); }
  } restore{mark, hand};
  set_loop_mark(nullptr);
  step(arg);
}

Task<void> run_on_pool(std::function<void()> job) {
  auto executor = co_await asio::this_coro::executor;
  LoopMark* mark = current_loop_mark();
  BlockingPool* pool = mark ? mark->pool : nullptr;
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [&](auto handler) {
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        auto work = [job = std::move(job), shared, executor]() mutable {
          job();
          asio::post(executor, [shared] { std::move (*shared)(); });
        };
        if (pool != nullptr) {
          pool->submit(std::move(work));
        } else {
          auto thread = SizedThread::start(size_t{16} << 20, std::move(work));
          if (!thread.ok()) {
            std::fprintf(stderr, "Lanternwick stopped: %s\n", thread.message().c_str());
            std::abort();
          }
          thread->detach();
        }
      },
      asio::use_awaitable);
}

}  // namespace blocking_detail

}  // namespace lanternwick
