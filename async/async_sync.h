// Synchronisation between tasks of the asynchronous runtime. None of these ever blocks a thread
// while waiting, and none holds a mutex across a co_await: each keeps a short internal lock
// only to change its own state. Waiters are resumed on their own task's executor, so on their own
// loop, whichever loop or thread wakes them.
// - `AsyncSemaphore`: counting permits, granted first come first served; `try_acquire` never
//   waits. A waiter whose task is cancelled before its grant leaves the queue; a permit granted
//   to a waiter that is cancelled just after the grant goes back through its `Permit`'s
//   destructor, so no permit is ever lost.
// - `AsyncMutex`: a fair (FIFO) mutex with the same cancellation guarantees.
// - `AsyncGate`: opened or closed; a task may wait for it to be open with a time limit.
// - `WatchValue<T>`: a value whose readers can wait for the next change, and whose sender can
//   close it so that waiters learn no further change will come. `WatchSender<T>` is its one
//   sending end: move-only, and dropping it closes the value.
// - `Poisonable<T>`: a plain (blocking, never awaited across) lock over a value that keeps a
//   poisoned mark once an exception escaped while it was held; readers decide what a poisoned
//   value means to them.
// Every class is safe to use from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "async/async_runtime.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace lanternwick {

namespace sync_detail {
struct WaitCore;
}  // namespace sync_detail

class AsyncSemaphore {
 public:
  // Gives its permit back when it goes away, unless released earlier.
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& other) noexcept : core_(std::move(other.core_)) {}
    Permit& operator=(Permit&& other) noexcept;
    ~Permit() { release(); }
    void release();
    explicit operator bool() const { return core_ != nullptr; }

   private:
    friend class AsyncSemaphore;
    explicit Permit(std::shared_ptr<sync_detail::WaitCore> core) : core_(std::move(core)) {}
    std::shared_ptr<sync_detail::WaitCore> core_;
  };

  explicit AsyncSemaphore(size_t permits);
  ~AsyncSemaphore();

  // Waits for a permit. Throws boost::system::system_error (operation_aborted) when the task is
  // cancelled while it waits.
  Task<Permit> acquire();
  // The same wait, given up when `limit` passes first: then nothing. Throws as `acquire`.
  Task<std::optional<Permit>> acquire_within(std::chrono::steady_clock::duration limit);
  // A permit when one is free and nobody waits for one; never waits.
  std::optional<Permit> try_acquire();
  size_t available() const;
  size_t waiting() const;

 private:
  std::shared_ptr<sync_detail::WaitCore> core_;
};

class AsyncMutex {
 public:
  using Guard = AsyncSemaphore::Permit;
  AsyncMutex() : permits_(1) {}
  Task<Guard> lock() { return permits_.acquire(); }
  // The same wait in the queue, given up when `limit` passes first: then nothing.
  Task<std::optional<Guard>> lock_within(std::chrono::steady_clock::duration limit) {
    return permits_.acquire_within(limit);
  }
  std::optional<Guard> try_lock() { return permits_.try_acquire(); }
  bool locked() const { return permits_.available() == 0; }
  size_t waiting() const { return permits_.waiting(); }

 private:
  AsyncSemaphore permits_;
};

class AsyncGate {
 public:
  explicit AsyncGate(bool open = false);
  ~AsyncGate();
  void open();
  void close();
  bool is_open() const;
  // True as soon as the gate is open; false when `limit` passes first.
  Task<bool> wait_open(std::chrono::steady_clock::duration limit);
  // Waits without a limit; throws operation_aborted when the task is cancelled.
  Task<void> wait_open();

 private:
  std::shared_ptr<sync_detail::WaitCore> core_;
};

// The change counter under `WatchValue`.
class ChangeSignal {
 public:
  ChangeSignal();
  ~ChangeSignal();
  uint64_t version() const;
  void notify();
  void close();
  bool closed() const;
  // Returns true once the version is past `seen`; false when closed before that.
  Task<bool> wait_past(uint64_t seen);

 private:
  std::shared_ptr<sync_detail::WaitCore> core_;
};

template <class T>
class WatchValue {
 public:
  explicit WatchValue(T initial) : value_(std::move(initial)) {}

  T get() const {
    MutexLock lock(mutex_);
    return value_;
  }
  void set(T value) {
    {
      MutexLock lock(mutex_);
      value_ = std::move(value);
    }
    signal_.notify();
  }
  // The sender is gone: waiters wake with false and no further change comes.
  void close() { signal_.close(); }

  // One reader's view: remembers the version it has seen.
  class Watcher {
   public:
    explicit Watcher(WatchValue& watch) : watch_(&watch), seen_(watch.signal_.version()) {}
    // True when the value changed since this watcher last looked; false once closed.
    Task<bool> changed() {
      bool moved = co_await watch_->signal_.wait_past(seen_);
      seen_ = watch_->signal_.version();
      co_return moved;
    }
    T value() const { return watch_->get(); }

   private:
    WatchValue* watch_;
    uint64_t seen_;
  };
  Watcher watch() { return Watcher(*this); }

 private:
  mutable Mutex mutex_;
  T value_ GUARDED_BY(mutex_);
  ChangeSignal signal_;
};

template <class T>
class WatchSender {
 public:
  WatchSender() = default;
  explicit WatchSender(std::shared_ptr<WatchValue<T>> watch) : watch_(std::move(watch)) {}
  WatchSender(WatchSender&& other) noexcept = default;
  WatchSender& operator=(WatchSender&& other) noexcept {
    if (this != &other) {
      reset();
      watch_ = std::move(other.watch_);
    }
    return *this;
  }
  WatchSender(const WatchSender&) = delete;
  WatchSender& operator=(const WatchSender&) = delete;
  ~WatchSender() { reset(); }

  // Does nothing once dropped.
  void send(T value) {
    if (watch_) watch_->set(std::move(value));
  }
  // Drops the sender now: the watchers wake and see no further change.
  void reset() {
    if (watch_) watch_->close();
    watch_.reset();
  }
  explicit operator bool() const { return watch_ != nullptr; }

 private:
  std::shared_ptr<WatchValue<T>> watch_;
};

template <class T>
class Poisonable {
 public:
  explicit Poisonable(T value = T{}) : value_(std::move(value)) {}

  class Locked {
   public:
    explicit Locked(Poisonable& owner)
        : owner_(&owner), lock_(owner.mutex_), exceptions_(std::uncaught_exceptions()) {}
    ~Locked() {
      if (std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
    }
    // The lock object is the proof the mutex is held; the analysis cannot follow it here.
    T& operator*() NO_THREAD_SAFETY_ANALYSIS { return owner_->value_; }
    T* operator->() NO_THREAD_SAFETY_ANALYSIS { return &owner_->value_; }
    bool poisoned() const NO_THREAD_SAFETY_ANALYSIS { return owner_->poisoned_; }

   private:
    Poisonable* owner_;
    std::unique_lock<Mutex> lock_;
    int exceptions_;
  };

  Locked lock() { return Locked(*this); }
  bool poisoned() const {
    MutexLock lock(mutex_);
    return poisoned_;
  }

 private:
  mutable Mutex mutex_;
  T value_ GUARDED_BY(mutex_);
  bool poisoned_ GUARDED_BY(mutex_) = false;
};

}  // namespace lanternwick
