// A value behind a mutex of its own. Two ways in: `copy` and `with` for short critical sections
// (copy in, copy out, never held across a storage call, a co_await or while taking another lock),
// and `lock` for a holder that reads or changes the value in place and wants to know whether an
// earlier holder left it half changed. A holder that leaves by an exception, through `with` or a
// lock, marks the value poisoned; `lock().poisoned()` tells, `copy` and `with` do not look.
// Thread-safety: a Guarded may be shared by any threads; a lock belongs to the thread that took it.
#pragma once

#include <exception>
#include <utility>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace lanternwick {

template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}

  // Holds the lock for its lifetime. `V` is T, or const T for a lock taken through a const
  // reference. The lock object is the proof the mutex is held, which the analysis cannot follow
  // from one function to the next: its accessors are left unchecked.
  template <class V>
  class BasicLock {
   public:
    explicit BasicLock(const Guarded& owner) : owner_(owner), exceptions_(std::uncaught_exceptions()) {
      owner_.mutex_.lock();
    }
    ~BasicLock() NO_THREAD_SAFETY_ANALYSIS {
      if (std::uncaught_exceptions() > exceptions_) owner_.poisoned_ = true;
      owner_.mutex_.unlock();
    }
    BasicLock(const BasicLock&) = delete;
    BasicLock& operator=(const BasicLock&) = delete;

    bool poisoned() const NO_THREAD_SAFETY_ANALYSIS { return owner_.poisoned_; }
    V& operator*() const NO_THREAD_SAFETY_ANALYSIS { return const_cast<V&>(owner_.value_); }
    V* operator->() const { return &**this; }

   private:
    const Guarded& owner_;
    int exceptions_;
  };
  using Lock = BasicLock<T>;
  using ConstLock = BasicLock<const T>;

  // Locks for reading or changing. Callers check `poisoned()` before trusting the value.
  Lock lock() { return Lock(*this); }
  ConstLock lock() const { return ConstLock(*this); }

  T copy() const {
    MutexLock lock(mutex_);
    return value_;
  }
  // Runs `f` on the value with the lock held and gives back what it returns.
  template <class F>
  auto with(F&& f) {
    Lock lock(*this);
    return f(*lock);
  }
  template <class F>
  auto with(F&& f) const {
    ConstLock lock(*this);
    return f(*lock);
  }

 private:
  mutable Mutex mutex_;
  mutable bool poisoned_ GUARDED_BY(mutex_) = false;
  T value_ GUARDED_BY(mutex_){};
};

}  // namespace lanternwick
