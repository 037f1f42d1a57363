#include "runtime/monitor/closing_steps.h"

#include <boost/asio/this_coro.hpp>

#include "async/blocking.h"
#include "core/statistics/statistics_file.h"
#include "core/tokens/day_spend.h"
#include "runtime/handlers/analytics.h"
#include "runtime/handlers/backup_handlers.h"
#include "runtime/handlers/daily_analytics.h"
#include "runtime/sessions/session_watch.h"

namespace lanternwick {

Task<bool> run_backup_job(PassContext& pass) {
  run_blocking([&] { (void)run_automatic_backup(pass.runtime, pass.now_secs(), /*forced=*/false); });
  co_return true;
}

Task<bool> close_pass(PassContext& pass) {
  const int64_t now = pass.now_secs();
  AccountStore& store = *pass.runtime.store();
  const auto since = static_cast<int64_t>(store.unsaved_since());
  if (since != 0 && now - since >= kDeferredSaveAge) {
    run_blocking([&] { (void)rewrite_store(store); });  // a failure leaves the mark for a later pass
  }

  run_blocking([&] {
    pass.runtime.fold_proxy_tallies(now);
    flush_statistics(pass.runtime.statistics(), pass.runtime.data_dir(), now, /*force=*/false);
  });

  // The daily analytics run switched on or off (off, they drop the error tally); queued events
  // go out in a flush nobody waits for.
  if (const std::shared_ptr<AnalyticsHandle> analytics = pass.runtime.analytics_handle()) {
    run_blocking([&] {
      if (pass.pass_snapshot) {
        aggregate_daily_analytics(*analytics, *pass.pass_snapshot, now);
      } else if (Result<Snapshot> snapshot = snapshot_copy(store); snapshot.ok()) {
        aggregate_daily_analytics(*analytics, *snapshot, now);
      }
    });
    if (queued_event_count(*analytics) > 0) {
      start_analytics_flush(analytics, co_await boost::asio::this_coro::executor);
    }
  }

  if (const auto& proxy = pass.runtime.proxy()) {
    if (const auto& spend = proxy->token_spend()) (void)spend->take_notices();
  }
  // The session watch runs on a thread of its own, at most once a minute and never twice at once.
  (void)start_session_watch_tick(pass.runtime.session_watch_thread(), pass.runtime.data_dir(), system_clock());
  co_return true;
}

}  // namespace lanternwick
