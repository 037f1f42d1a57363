#include "runtime/monitor/usage_save_watch.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/blocking.h"
#include "core/store/account_store.h"
#include "runtime/monitor/closing_steps.h"

namespace lanternwick {
namespace {

Task<void> timer_wait(std::chrono::seconds wait) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, wait);
  co_await timer.async_wait(boost::asio::use_awaitable);  // a cancelled wait throws and ends the watch
}

// One look: saves the store when a usage reading is due.
void save_when_due(const std::weak_ptr<RuntimeState>& runtime, const Clock& clock) {
  const std::shared_ptr<RuntimeState> live = runtime.lock();
  if (!live || !live->store()) return;
  AccountStore& store = *live->store();
  if (!usage_save_due(store, clock.unix_now_secs())) return;
  run_blocking([&] { (void)rewrite_store(store); });  // a failure leaves the mark for the next look
}

}  // namespace

Task<void> watch_usage_saves(std::weak_ptr<RuntimeState> runtime, const Clock& clock, UsageSaveWait wait) {
  if (!wait) wait = timer_wait;
  for (;;) {
    co_await wait(kUsageSaveLook);
    save_when_due(runtime, clock);
  }
}

}  // namespace lanternwick
