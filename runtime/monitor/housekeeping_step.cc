#include "runtime/monitor/housekeeping_step.h"

#include "async/blocking.h"
#include "core/log/digest_roll.h"
#include "core/sessions/launch_pruning.h"

namespace lanternwick {

Task<bool> run_housekeeping(PassContext& pass) {
  run_blocking([&] { roll_digest(pass_log(pass), pass.runtime.data_dir(), pass.now_secs()); });
  const PruneInputs inputs{pass.runtime.store()->clock()};
  run_blocking([&] { (void)prune_launch_records(pass.state.prune, pass.runtime.data_dir(), pass.now_secs(), inputs); });
  co_return true;
}

}  // namespace lanternwick
