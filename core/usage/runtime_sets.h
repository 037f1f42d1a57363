// Sets of account ids built from the service's runtime state: the keys of a guarded runtime map
// whose time lies after a given moment, and the merge of two such sets. The rotation, the
// fallback walk, limit evidence and the list of limited accounts combine them.
//
// `Guarded<T>` is the lock the runtime state keeps each map behind. A holder that leaves by an
// exception marks it poisoned, since the value may be half changed; later readers see the mark.
// Thread-safety: Guarded may be shared by any threads; the set builders lock one map at a time
// and only while copying keys, so a caller merging several sets never holds two locks.
#pragma once

#include <cstdint>
#include <exception>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace lanternwick {

template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}

  // Holds the lock for its lifetime. `V` is T, or const T for a lock taken through a const
  // reference.
  template <class V>
  class BasicLock {
   public:
    explicit BasicLock(const Guarded& owner)
        : owner_(owner), lock_(owner.mutex_), exceptions_(std::uncaught_exceptions()) {}
    ~BasicLock() {
      if (std::uncaught_exceptions() > exceptions_) owner_.poisoned_ = true;
    }
    BasicLock(const BasicLock&) = delete;
    BasicLock& operator=(const BasicLock&) = delete;

    bool poisoned() const { return owner_.poisoned_; }
    V& operator*() const { return const_cast<V&>(owner_.value_); }
    V* operator->() const { return &**this; }

   private:
    const Guarded& owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };
  using Lock = BasicLock<T>;
  using ConstLock = BasicLock<const T>;

  // Locks for reading or changing. Callers check `poisoned()` before trusting the value.
  Lock lock() { return Lock(*this); }
  ConstLock lock() const { return ConstLock(*this); }

 private:
  mutable std::mutex mutex_;
  mutable bool poisoned_ = false;  // guarded by mutex_
  T value_;
};

using TextSet = std::unordered_set<std::string>;

// The keys whose record's time (given by `time_of(record)`) is strictly later than `after`.
// A poisoned map gives an empty set.
template <class Record, class TimeOf>
TextSet locked_text_set_a(const Guarded<std::unordered_map<std::string, Record>>& map, int64_t after,
                          TimeOf time_of) {
  TextSet keys;
  auto lock = map.lock();
  if (lock.poisoned()) return keys;
  for (const auto& [key, record] : *lock) {
    if (static_cast<int64_t>(time_of(record)) > after) keys.insert(key);
  }
  return keys;
}

// The keys whose time is strictly later than `after`. A poisoned map gives an empty set.
TextSet locked_text_set_c(const Guarded<std::unordered_map<std::string, int64_t>>& map, int64_t after);

// Moves every text of `from` into `into`; a text already there stays once.
void merge_text_set(TextSet& into, TextSet&& from);

}  // namespace lanternwick
