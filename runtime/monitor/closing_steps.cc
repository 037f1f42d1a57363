#include "runtime/monitor/closing_steps.h"

#include <boost/asio/this_coro.hpp>

#include "async/blocking.h"
#include "core/limits/spend_file.h"
#include "core/limits/spend_records.h"
#include "core/log/event_log.h"
#include "core/statistics/statistics_file.h"
#include "core/tokens/day_spend.h"
#include "runtime/handlers/analytics.h"
#include "runtime/handlers/backup_handlers.h"
#include "runtime/handlers/daily_analytics.h"
#include "runtime/sessions/session_watch.h"
#include "runtime/sessions/session_watch_tick.h"

namespace lanternwick {
namespace {

constexpr int64_t kDaySecs = 86'400;

// Rounded down without moving `t` first: a time read from the spend file may be any 64-bit number.
int64_t utc_day(int64_t t) { return t / kDaySecs - (t % kDaySecs < 0 ? 1 : 0); }

std::string ask_reached_token_ceiling(const std::filesystem::path& data_dir, const CeilingNotice& notice,
                                      int64_t now) {
  Result<SpendFile> spend = load_spend_file(data_dir);
  if (!spend.ok()) return "unwritten";
  const ChainScope scope = ChainScope::project(notice.pool);
  for (const CeilingQuestion& q : spend->questions) {
    if (q.scope == scope && utc_day(q.reached_at) == utc_day(now)) return "asked_today";
  }
  const double spent = static_cast<double>(notice.spend) / 1'000'000.0;
  Result<std::optional<std::string>> opened = open_ceiling_question(data_dir, scope, notice.ceiling_cents, now, spent);
  if (!opened.ok()) return "unwritten";
  // An open question of this ceiling from an earlier day is answered again; nothing new was asked.
  if (!opened->has_value()) return "asked_today";
  for (const CeilingQuestion& q : spend->questions) {
    if (q.id == **opened) return "asked_today";
  }
  return "asked";
}

}  // namespace

bool deferred_save_due(const AccountStore& store, int64_t now) {
  const auto since = static_cast<int64_t>(store.unsaved_since());
  if (since != 0 && now - since >= kDeferredSaveAge) return true;
  const auto usage_since = static_cast<int64_t>(store.usage_unsaved_since());
  return usage_since != 0 && (now - usage_since >= kUsageSaveAge || now < usage_since);
}

std::vector<std::string> ask_reached_token_ceilings(const std::filesystem::path& data_dir,
                                                    const std::vector<CeilingNotice>& notices, const Clock& clock) {
  std::vector<std::string> outcomes;
  for (const CeilingNotice& notice : notices) {
    outcomes.push_back(ask_reached_token_ceiling(data_dir, notice, clock.unix_now_secs()));
    log_event("tokens_ceiling_reached", {{"outcome", outcomes.back()}});
  }
  return outcomes;
}

Task<bool> run_backup_job(PassContext& pass) {
  run_blocking([&] { (void)run_automatic_backup(pass.runtime, pass.now_secs(), /*forced=*/false); });
  co_return true;
}

Task<bool> close_pass(PassContext& pass) {
  const int64_t now = pass.now_secs();
  AccountStore& store = *pass.runtime.store();
  // The session watch runs on a thread of its own, at most once a minute and never twice at once;
  // the pass goes on without waiting for it.
  (void)start_session_watch_tick(pass.runtime.session_watch_thread(), pass.runtime.data_dir(), store.clock(), now,
                                 &pass.runtime.usage_windows());

  // The daily analytics run switched on or off (off, they drop the error tally); queued events
  // go out in a flush nobody waits for.
  if (const std::shared_ptr<AnalyticsHandle> analytics = pass.runtime.analytics_handle()) {
    // The store as it stands now, with what this pass committed.
    run_blocking([&] {
      if (Result<Snapshot> snapshot = snapshot_copy(store); snapshot.ok()) {
        aggregate_daily_analytics(*analytics, *snapshot, now);
      }
    });
    if (queued_event_count(*analytics) > 0) {
      start_analytics_flush(analytics, co_await boost::asio::this_coro::executor);
    }
  }

  if (deferred_save_due(store, now)) {
    run_blocking([&] { (void)rewrite_store(store); });  // a failure leaves the mark for a later pass
  }

  run_blocking([&] {
    pass.runtime.fold_proxy_tallies();
    flush_statistics(pass.runtime.statistics(), pass.runtime.data_dir(), now, /*force=*/false);
  });

  if (const auto& proxy = pass.runtime.proxy()) {
    if (const auto& spend = proxy->token_spend()) {
      std::vector<CeilingNotice> notices = spend->take_notices();
      if (!notices.empty() && read_store(store).ok()) {
        run_blocking([&] { (void)ask_reached_token_ceilings(pass.runtime.data_dir(), notices, store.clock()); });
      }
    }
  }
  co_return true;
}

}  // namespace lanternwick
