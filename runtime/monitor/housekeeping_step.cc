#include "runtime/monitor/housekeeping_step.h"

#include "async/blocking.h"
#include "core/log/digest_roll.h"
#include "core/sessions/launch_pruning.h"
#include "core/sessions/recovery_records.h"
#include "core/sessions/stop_spool.h"
#include "platform/files.h"
#include "runtime/handlers/dispatch_watch.h"
#include "runtime/handlers/recovery_handlers.h"
#include "runtime/state/external_hooks.h"

namespace lanternwick {

Task<bool> run_housekeeping(PassContext& pass) {
  const std::filesystem::path& data_dir = pass.runtime.data_dir();
  run_blocking([&] { roll_digest(pass_log(pass), data_dir, pass.now_secs()); });
  const PruneInputs inputs{pass.runtime.store()->clock()};
  run_blocking([&] { (void)prune_launch_records(pass.state.prune, data_dir, pass.now_secs(), inputs); });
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
