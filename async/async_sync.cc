#include "async/async_sync.h"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <list>

namespace lanternwick {

namespace asio = boost::asio;
using boost::system::error_code;

namespace sync_detail {

struct Waiter {
  // Built in place: any_completion_handler's move assignment recurses in this Boost release.
  template <class Handler>
  Waiter(Handler&& h, IoExecutor ex) : handler(std::forward<Handler>(h)), executor(std::move(ex)) {}

  asio::any_completion_handler<void(error_code)> handler;
  IoExecutor executor;
  std::unique_ptr<asio::steady_timer> timer;
  std::list<std::shared_ptr<Waiter>>::iterator position;
  bool done = false;
};

struct WaitCore {
  mutable Mutex mutex;
  std::list<std::shared_ptr<Waiter>> waiters GUARDED_BY(mutex);  // in arrival order
  size_t permits GUARDED_BY(mutex) = 0;
  bool open GUARDED_BY(mutex) = false;
  uint64_t version GUARDED_BY(mutex) = 0;
  bool closed GUARDED_BY(mutex) = false;
};

namespace {

// REQUIRES: `waiter` is queued. The handler runs later on its executor.
void finish(WaitCore& core, const std::shared_ptr<Waiter>& waiter, error_code ec) REQUIRES(core.mutex) {
  waiter->done = true;
  core.waiters.erase(waiter->position);
  if (waiter->timer) waiter->timer->cancel();
  // The waiter's executor is its task's executor, where the handler belongs.
  // Held by pointer: any_completion_handler would wrap a copy of itself instead of copying.
  auto handler = std::make_shared<asio::any_completion_handler<void(error_code)>>(
      std::move(waiter->handler));
  asio::post(waiter->executor, [handler, ec] { std::move(*handler)(ec); });
}

void finish_all(WaitCore& core, error_code ec) REQUIRES(core.mutex) {
  while (!core.waiters.empty()) {
    auto first = core.waiters.front();
    finish(core, first, ec);
  }
}

// Takes a waiter out of the queue when its task is cancelled before it was served.
struct Canceller {
  std::weak_ptr<WaitCore> core;
  std::weak_ptr<Waiter> waiter;
  void operator()(asio::cancellation_type type) {
    if ((type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                 asio::cancellation_type::total)) == asio::cancellation_type::none) {
      return;
    }
    auto locked_core = core.lock();
    auto locked_waiter = waiter.lock();
    if (!locked_core || !locked_waiter) return;
    MutexLock lock(locked_core->mutex);
    if (!locked_waiter->done) finish(*locked_core, locked_waiter, asio::error::operation_aborted);
  }
};

// Completes at once with success when `ready(core)` holds (it may take what it admits, under the
// core's lock, which it REQUIRES); otherwise queues the task until a waker, the deadline or a
// cancellation ends it.
template <class Ready>
Task<error_code> wait_on(std::shared_ptr<WaitCore> core, Ready ready,
                         std::optional<std::chrono::steady_clock::time_point> deadline) {
  auto executor = co_await asio::this_coro::executor;
  error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  co_await asio::async_initiate<decltype(token), void(error_code)>(
      [&](auto handler) {
        MutexLock lock(core->mutex);
        // Called by name: Clang 14 misreads the lock a call operator requires in `ready(*core)`.
        if (ready.operator()(*core)) {
          lock.unlock();
          auto shared = std::make_shared<decltype(handler)>(std::move(handler));
          asio::post(executor, [shared] { std::move(*shared)(error_code{}); });
          return;
        }
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto waiter = std::make_shared<Waiter>(std::move(handler), executor);
        core->waiters.push_back(waiter);
        waiter->position = std::prev(core->waiters.end());
        if (slot.is_connected()) slot.template emplace<Canceller>(Canceller{core, waiter});
        if (deadline) {
          waiter->timer = std::make_unique<asio::steady_timer>(executor, *deadline);
          waiter->timer->async_wait([weak_core = std::weak_ptr<WaitCore>(core),
                                     weak_waiter = std::weak_ptr<Waiter>(waiter)](error_code) {
            auto locked_core = weak_core.lock();
            auto locked_waiter = weak_waiter.lock();
            if (!locked_core || !locked_waiter) return;
            MutexLock lock(locked_core->mutex);
            if (!locked_waiter->done) finish(*locked_core, locked_waiter, asio::error::timed_out);
          });
        }
      },
      token);
  co_return ec;
}

[[noreturn]] void throw_aborted() {
  throw boost::system::system_error(asio::error::operation_aborted);
}

}  // namespace
}  // namespace sync_detail

using sync_detail::WaitCore;

// ---- AsyncSemaphore ----

AsyncSemaphore::AsyncSemaphore(size_t permits) : core_(std::make_shared<WaitCore>()) {
  core_->permits = permits;
}

AsyncSemaphore::~AsyncSemaphore() = default;

AsyncSemaphore::Permit& AsyncSemaphore::Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    release();
    core_ = std::move(other.core_);
  }
  return *this;
}

void AsyncSemaphore::Permit::release() {
  if (!core_) return;
  auto core = std::move(core_);
  MutexLock lock(core->mutex);
  // The permit passes straight to the longest waiter, so nobody can overtake the queue.
  if (!core->waiters.empty()) {
    auto first = core->waiters.front();
    sync_detail::finish(*core, first, error_code{});
  } else {
    ++core->permits;
  }
}

namespace sync_detail {
namespace {

// Takes a free permit when nobody waits for one. REQUIRES: the core's lock
bool take_free_permit(WaitCore& core) REQUIRES(core.mutex) {
  if (!core.waiters.empty() || core.permits == 0) return false;
  --core.permits;
  return true;
}

}  // namespace
}  // namespace sync_detail

Task<AsyncSemaphore::Permit> AsyncSemaphore::acquire() {
  if (auto permit = try_acquire()) co_return std::move(*permit);
  error_code ec = co_await sync_detail::wait_on(
      core_, [](WaitCore& core) REQUIRES(core.mutex) { return sync_detail::take_free_permit(core); },
      std::nullopt);
  if (ec) sync_detail::throw_aborted();
  co_return Permit(core_);
}

Task<std::optional<AsyncSemaphore::Permit>> AsyncSemaphore::acquire_within(std::chrono::steady_clock::duration limit) {
  if (auto permit = try_acquire()) co_return std::move(*permit);
  error_code ec = co_await sync_detail::wait_on(
      core_, [](WaitCore& core) REQUIRES(core.mutex) { return sync_detail::take_free_permit(core); },
      std::chrono::steady_clock::now() + limit);
  if (ec == asio::error::timed_out) co_return std::nullopt;
  if (ec) sync_detail::throw_aborted();
  co_return Permit(core_);
}

std::optional<AsyncSemaphore::Permit> AsyncSemaphore::try_acquire() {
  MutexLock lock(core_->mutex);
  if (!core_->waiters.empty() || core_->permits == 0) return std::nullopt;
  --core_->permits;
  return Permit(core_);
}

size_t AsyncSemaphore::available() const {
  MutexLock lock(core_->mutex);
  return core_->permits;
}

size_t AsyncSemaphore::waiting() const {
  MutexLock lock(core_->mutex);
  return core_->waiters.size();
}

// ---- AsyncGate ----

AsyncGate::AsyncGate(bool open) : core_(std::make_shared<WaitCore>()) { core_->open = open; }
AsyncGate::~AsyncGate() = default;

void AsyncGate::open() {
  MutexLock lock(core_->mutex);
  core_->open = true;
  sync_detail::finish_all(*core_, error_code{});
}

void AsyncGate::close() {
  MutexLock lock(core_->mutex);
  core_->open = false;
}

bool AsyncGate::is_open() const {
  MutexLock lock(core_->mutex);
  return core_->open;
}

Task<bool> AsyncGate::wait_open(std::chrono::steady_clock::duration limit) {
  error_code ec = co_await sync_detail::wait_on(
      core_, [](WaitCore& core) REQUIRES(core.mutex) { return core.open; }, std::chrono::steady_clock::now() + limit);
  if (ec == asio::error::timed_out) co_return false;
  if (ec) sync_detail::throw_aborted();
  co_return true;
}

Task<void> AsyncGate::wait_open() {
  error_code ec =
      co_await sync_detail::wait_on(core_, [](WaitCore& core) REQUIRES(core.mutex) { return core.open; }, std::nullopt);
  if (ec) sync_detail::throw_aborted();
}

// ---- ChangeSignal ----

ChangeSignal::ChangeSignal() : core_(std::make_shared<WaitCore>()) {}
ChangeSignal::~ChangeSignal() { close(); }

uint64_t ChangeSignal::version() const {
  MutexLock lock(core_->mutex);
  return core_->version;
}

void ChangeSignal::notify() {
  MutexLock lock(core_->mutex);
  ++core_->version;
  sync_detail::finish_all(*core_, error_code{});
}

void ChangeSignal::close() {
  MutexLock lock(core_->mutex);
  core_->closed = true;
  sync_detail::finish_all(*core_, error_code{});
}

bool ChangeSignal::closed() const {
  MutexLock lock(core_->mutex);
  return core_->closed;
}

Task<bool> ChangeSignal::wait_past(uint64_t seen) {
  error_code ec = co_await sync_detail::wait_on(
      core_, [seen](WaitCore& core) REQUIRES(core.mutex) { return core.version > seen || core.closed; }, std::nullopt);
  if (ec) sync_detail::throw_aborted();
  co_return version() > seen;
}

}  // namespace lanternwick
