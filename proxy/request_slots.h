// The proxy's request slots: a fixed number of requests in progress at once. A request takes a
// slot without waiting at admission (none free: the proxy answers busy) and holds it until its
// answer has ended. Every loop takes and gives back slots, so the count is one atomic word: a
// slot costs a single atomic change each way, and nothing else the loops share.
//
//   RequestSlots slots(64);
//   std::optional<RequestSlot> slot = slots.try_take();  // nullopt: all 64 are taken
//   ...                                                  // the slot goes back when it goes
//
// A slot points at its counter: the counter outlives every slot taken from it (the proxy's state
// holds it, and every request and its answer live inside that state's server). Thread-safety: any
// thread may take, give back and count.
#pragma once

#include <atomic>
#include <cstddef>
#include <optional>
#include <utility>

namespace lanternwick {

class RequestSlots;

// One taken slot, given back when it goes (or on `release`). Move-only.
class RequestSlot {
 public:
  RequestSlot() = default;
  RequestSlot(RequestSlot&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
  RequestSlot& operator=(RequestSlot&& other) noexcept {
    if (this != &other) {
      release();
      owner_ = std::exchange(other.owner_, nullptr);
    }
    return *this;
  }
  ~RequestSlot() { release(); }
  inline void release();
  explicit operator bool() const { return owner_ != nullptr; }

 private:
  friend class RequestSlots;
  explicit RequestSlot(RequestSlots* owner) : owner_(owner) {}
  RequestSlots* owner_ = nullptr;
};

class RequestSlots {
 public:
  explicit RequestSlots(size_t count) : free_(count) {}
  RequestSlots(const RequestSlots&) = delete;
  RequestSlots& operator=(const RequestSlots&) = delete;

  // A slot when one is free; never waits.
  std::optional<RequestSlot> try_take() {
    size_t free = free_.load(std::memory_order_relaxed);
    do {
      if (free == 0) return std::nullopt;
    } while (!free_.compare_exchange_weak(free, free - 1, std::memory_order_acquire, std::memory_order_relaxed));
    return RequestSlot(this);
  }
  size_t available() const { return free_.load(std::memory_order_relaxed); }

 private:
  friend class RequestSlot;
  std::atomic<size_t> free_;
};

void RequestSlot::release() {
  if (owner_ != nullptr) std::exchange(owner_, nullptr)->free_.fetch_add(1, std::memory_order_release);
}

}  // namespace lanternwick
