#include "runtime/monitor/housekeeping_step.h"

#include "async/blocking.h"
#include "core/sessions/launch_pruning.h"

namespace lanternwick {

Task<bool> run_housekeeping(PassContext& pass) {
  const PruneInputs inputs{pass.runtime.store()->clock()};
  run_blocking([&] { (void)prune_launch_records(pass.state.prune, pass.runtime.data_dir(), pass.now_secs(), inputs); });
  co_return true;
}

}  // namespace lanternwick
