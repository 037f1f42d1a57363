#include "runtime/monitor/housekeeping_step.h"

#include "async/blocking.h"
#include "core/log/digest_roll.h"
#include "core/log/event_log.h"
#include "core/sessions/home_credentials.h"
#include "core/sessions/launch_pruning.h"
#include "core/sessions/recovery_records.h"
#include "core/sessions/stop_spool.h"
#include "platform/files.h"
#include "runtime/handlers/dispatch_watch.h"
#include "runtime/sessions/dispatch_overflow.h"

namespace lanternwick {
namespace {

PurgeGate& purge_gate() {
  static PurgeGate gate;
  return gate;
}

void purge_agent_home_credentials(const std::filesystem::path& data_dir, int64_t now, const Clock& clock) {
  PurgeGate& gate = purge_gate();
  if (!gate.open(now)) return;
  const HomePurge purge = purge_home_credentials(data_dir, clock);
  if (purge.purged > 0 || purge.held > 0) {
    log_event("home_credentials_purged",
              {{"count", static_cast<int64_t>(purge.purged)}, {"held", static_cast<int64_t>(purge.held)}});
  }
  if (purge.held == 0) gate.finished.store(true);
}

}  // namespace

bool PurgeGate::open(int64_t now) {
  const int64_t last = last_run.load();
  if (finished.load() || now - last < kPurgeGapSecs) return false;
  last_run.store(now);
  return true;
}

// In this order, each once a pass, none ending the pass: the digest, the launch records, the
// secrets in agent home settings, the overflow look, the dispatched runs, then the stops spooled
// while no service ran, which come last because the pass awaits each of them.
Task<bool> run_housekeeping(PassContext& pass) {
  const std::filesystem::path& data_dir = pass.runtime.data_dir();
  const Clock& clock = pass.runtime.store()->clock();
  run_blocking([&] { roll_digest(pass_log(pass), data_dir, pass.now_secs()); });
  const PruneInputs inputs{clock};
  run_blocking([&] { (void)prune_launch_records(pass.runtime.launch_pruning(), data_dir, pass.now_secs(), inputs); });
  run_blocking([&] { purge_agent_home_credentials(data_dir, pass.now_secs(), clock); });
  // With overflow machines named, one look at a time asks them about board room on its own
  // thread; without any, the folder's last look is dropped.
  const bool overflow = run_blocking([&] { return !load_overflow_machines(data_dir).empty(); });
  if (overflow) {
    (void)start_overflow_look(data_dir, pass.now_secs(), clock);
  } else {
    forget_overflow_look(data_dir);
  }
  // Dispatched runs at their deadline: extended while their log is fresh, else timed out; runs
  // that ended are noted and forgotten, and a stop that did not take is made again.
  const std::shared_ptr<AnalyticsHandle> analytics = pass.runtime.analytics_handle();
  run_blocking([&] { check_dispatches(data_dir, pass.now_secs(), clock, analytics.get()); });
  // Stops reported while no service ran are registered now, oldest first, each as the operation
  // the agent's stop hook would have sent, through the operation runner; a stop meets unreadable
  // recovery records only once they are restored, so its file stays for a later pass. Before the
  // service has installed its runner the files wait.
  const NestedOperationRunner runner = pass.runtime.nested_runner();
  if (runner == nullptr) co_return true;
  const std::vector<SpooledStop> spooled = run_blocking([&] { return list_stop_spool(data_dir, pass.now_secs()); });
  for (const SpooledStop& stop : spooled) {
    // Named values: GCC 12 destroys a temporary argument inside a co_await twice.
    Operation operation{op::RecoveryHook{stop.session, stop.directory, stop.billing}};
    std::shared_ptr<RuntimeState> runtime = pass.runtime.shared_from_this();
    TaskContext context;
    const Result<json::Value> answer = co_await runner(std::move(operation), std::move(runtime), std::move(context));
    if (!answer.ok() && answer.message() == recovery_message::kUnreadable) continue;
    run_blocking([&] { (void)platform::remove_file(stop.file.string()); });
  }
  co_return true;
}

}  // namespace lanternwick
