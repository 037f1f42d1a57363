#include "runtime/monitor/remote_usage_step.h"

#include <algorithm>
#include <atomic>
#include <limits>

#include "async/blocking.h"
#include "core/accounts/seat_upkeep.h"
#include "core/accounts/settings_signer.h"
#include "core/remote/remote_figures.h"
#include "core/remote/remote_usage_refresh.h"
#include "core/remote/serve_proof.h"
#include "core/sessions/launch_folder.h"
#include "platform/files.h"
#include "platform/sized_thread.h"

namespace lanternwick {
namespace {

// Set by the starter with an exchange, cleared by the refresh thread when it ends.
std::atomic<bool> refresh_busy{false};

}  // namespace

bool remote_usage_refresh_running() { return refresh_busy.load(); }

bool start_remote_usage_refresh(const std::filesystem::path& data_dir, std::shared_ptr<const Snapshot> snapshot,
                                int64_t now, SshRunner runner, ServeProver prover) {
  if (!snapshot || snapshot->machines.empty()) return false;
  if (!remote_refresh_due(*snapshot, read_remote_usage(data_dir), now)) return false;
  if (refresh_busy.exchange(true)) return false;
  if (!runner) runner = ssh_runner(ssh_limit(kRefreshSshLimit));
  auto started = SizedThread::start(
      kOwnThreadStackSize,
      [data_dir, snapshot = std::move(snapshot), now, runner = std::move(runner), prover = std::move(prover)] {
        const RefreshCounts counts =
            read_remote_tool_state(data_dir, *snapshot, now, runner, process_event_log(), prover);
        log_event("remote_usage", {{"read", counts.read}, {"failed", counts.failed}});
        refresh_busy.store(false, std::memory_order_release);
      },
      "remote-usage");
  if (!started.ok()) {
    refresh_busy.store(false, std::memory_order_release);
    return false;
  }
  started->detach();
  return true;
}

DelegationLists delegations_due(const Snapshot& snapshot, int64_t now, int64_t reference,
                                const HomeRemains& home_remains) {
  DelegationLists lists;
  for (const auto& [id, seat] : snapshot.delegated) {
    const int64_t from = std::max(seat.lease_until, reference);
    if (!seat.ended_at && from <= std::numeric_limits<int64_t>::max() - kDelegationGrace &&
        now >= from + kDelegationGrace) {
      lists.to_end.push_back(id);
    }
    if (!seat.purged_at && seat.ended_at &&
        *seat.ended_at <= std::numeric_limits<int64_t>::max() - kDelegationPurgeAfter &&
        now >= *seat.ended_at + kDelegationPurgeAfter) {
      lists.to_purge.push_back(id);
    }
    if (seat.ended_at && home_remains(id)) lists.homes_left.push_back(id);
  }
  return lists;
}

DelegationCounts end_and_purge_delegations(const DelegationLists& lists, AccountStore& store,
                                           const std::filesystem::path& data_dir) {
  const Clock& clock = store.clock();
  // An ended seat listed again is found ended before, which removes its home when it is free.
  std::vector<std::string> to_end = lists.to_end;
  to_end.insert(to_end.end(), lists.homes_left.begin(), lists.homes_left.end());
  const SeatUpkeepCounts counts =
      purge_seat_delegations(store, data_dir, to_end, lists.to_purge, [&](const std::filesystem::path& home) {
        return check_launch_folder_free(home, clock).ok();
      });
  return DelegationCounts{.ended = counts.ended, .purged = counts.purged};
}

Task<void> remote_upkeep(PassContext& pass, const DelegationUpkeep& upkeep, SshRunner runner) {
  const std::filesystem::path data_dir = pass.runtime.data_dir();
  std::shared_ptr<AccountStore> store = pass.runtime.store();
  auto read = read_store(*store);
  if (!read.ok()) co_return;
  std::shared_ptr<const Snapshot> snapshot = std::move(*read);
  const int64_t now = pass.now_secs();
  // Lease renewals through another machine's restricted entry are signed with this computer's
  // settings signing key, loaded only when a renewal needs it.
  ServeProver prover = [store, data_dir](const std::string& sender_key, const std::string& pool,
                                         const std::string& inner, const std::string& input) -> Result<std::string> {
    const int64_t at = store->clock().unix_now_secs();
    LW_ASSIGN_OR_RETURN(SettingsSigner signer, load_settings_signer(data_dir, *store, at));
    return make_serve_proof(signer.seed, sender_key, pool, at, inner, input);
  };
  run_blocking([&] {
    (void)start_remote_usage_refresh(data_dir, snapshot, now, std::move(runner), std::move(prover));
  });
  const FiguresCount figures = run_blocking(
      [&] { return apply_remote_figures(data_dir, *store, *snapshot, process_remote_figures_seen()); });
  if (figures.taken > 0 || figures.refused > 0) {
    pass_event(pass, "remote_figures",
               {{"taken", static_cast<int64_t>(figures.taken)}, {"refused", static_cast<int64_t>(figures.refused)}});
  }
  const DelegationLists lists =
      delegations_due(*snapshot, now, pass.runtime.started_at(), [&](const std::string& id) {
        return platform::link_status((data_dir / "homes" / id).string()).ok();
      });
  if (lists.to_end.empty() && lists.to_purge.empty() && lists.homes_left.empty()) co_return;
  const DelegationCounts counts = run_blocking([&] { return upkeep(lists, *store, data_dir); });
  if (lists.to_end.empty() && lists.to_purge.empty()) co_return;
  pass_event(pass, "delegation_ended",
             {{"ended", static_cast<int64_t>(counts.ended)}, {"purged", static_cast<int64_t>(counts.purged)}});
}

Task<bool> remote_usage_step(PassContext& pass) {
  co_await remote_upkeep(pass, end_and_purge_delegations);
  co_return true;
}

}  // namespace lanternwick
