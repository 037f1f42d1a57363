#include "runtime/monitor/housekeeping_step.h"

#include <atomic>

#include "async/blocking.h"
#include "core/log/digest_roll.h"
#include "core/log/event_log.h"
#include "core/sessions/home_credentials.h"
#include "core/sessions/launch_pruning.h"
#include "core/sessions/recovery_records.h"
#include "core/sessions/stop_spool.h"
#include "platform/files.h"
#include "runtime/handlers/dispatch_watch.h"
#include "runtime/handlers/recovery_handlers.h"
#include "runtime/sessions/dispatch_overflow.h"
#include "runtime/state/external_hooks.h"

namespace lanternwick {
namespace {

constexpr int64_t kPurgeGapSecs = 300;

// The purge of sign-in secrets from agent home settings: at most every five minutes, and never
// again in this process once a look found no home in use.
struct PurgeGate {
  std::atomic<bool> finished{false};
  std::atomic<int64_t> last_run{0};
};

PurgeGate& purge_gate() {
  static PurgeGate gate;
  return gate;
}

void purge_agent_home_credentials(const std::filesystem::path& data_dir, int64_t now, const Clock& clock) {
  PurgeGate& gate = purge_gate();
  if (gate.finished.load() || now - gate.last_run.load() < kPurgeGapSecs) return;
  gate.last_run.store(now);
  const HomePurge purge = purge_home_credentials(data_dir, clock);
  if (purge.purged > 0 || purge.held > 0) {
    log_event("home_credentials_purged",
              {{"count", static_cast<int64_t>(purge.purged)}, {"held", static_cast<int64_t>(purge.held)}});
  }
  if (purge.held == 0) gate.finished.store(true);
}

}  // namespace

// In this order, each once a pass, none ending the pass: the digest, the launch records, the
// secrets in agent home settings, the overflow look, the dispatched runs, then the stops spooled
// while no service ran, which come last because the pass awaits each of them.
Task<bool> run_housekeeping(PassContext& pass) {
  const std::filesystem::path& data_dir = pass.runtime.data_dir();
  const Clock& clock = pass.runtime.store()->clock();
  run_blocking([&] { roll_digest(pass_log(pass), data_dir, pass.now_secs()); });
  const PruneInputs inputs{clock};
  run_blocking([&] { (void)prune_launch_records(pass.state.prune, data_dir, pass.now_secs(), inputs); });
  run_blocking([&] { purge_agent_home_credentials(data_dir, pass.now_secs(), clock); });
  // With overflow machines named, one look at a time asks them about board room on its own
  // thread; without any, the folder's last look is dropped.
  const bool overflow = run_blocking([&] { return !load_overflow_machines(data_dir).empty(); });
  if (overflow) {
    (void)start_overflow_look(data_dir, pass.now_secs());
  } else {
    forget_overflow_look(data_dir);
  }
  // Dispatched runs at their deadline: extended while their log is fresh, else timed out; runs
  // that ended are noted and forgotten, and a stop that did not take is made again.
  const std::shared_ptr<AnalyticsHandle> analytics = pass.runtime.analytics_handle();
  run_blocking([&] { check_dispatches(data_dir, pass.now_secs(), analytics.get()); });
  // Stops reported while no service ran are registered now, oldest first; a stop meets unreadable
  // recovery records only once they are restored, so its file stays for a later pass.
  const std::vector<SpooledStop> spooled = run_blocking([&] { return list_stop_spool(data_dir, pass.now_secs()); });
  for (const SpooledStop& stop : spooled) {
    const Result<json::Value> answer = run_blocking([&] {
      const ExternalSignInServices native = runtime_external_sign_ins(&pass.runtime, data_dir);
      return recovery_hook_answer(&pass.runtime, *pass.runtime.store(), native, data_dir, stop.session,
                                  stop.directory, stop.billing, pass.runtime.store()->clock().unix_now_secs());
    });
    if (!answer.ok() && answer.message() == recovery_message::kUnreadable) continue;
    run_blocking([&] { (void)platform::remove_file(stop.file.string()); });
  }
  co_return true;
}

}  // namespace lanternwick
