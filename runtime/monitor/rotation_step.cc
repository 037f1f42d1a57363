#include "runtime/monitor/rotation_step.h"

#include "async/blocking.h"
#include "core/log/event_log.h"
#include "core/usage/policy_repair.h"
#include "runtime/monitor/coverage_step.h"
#include "runtime/monitor/usage_windows_step.h"

namespace lanternwick {

Result<size_t> add_default_rotation_policies(AccountStore& store) {
  auto published = read_store(store);
  if (!published.ok()) return published.error();
  if (missing_rotation_policies(**published).empty() && count_stale_policies(**published) == 0) return size_t{0};
  auto guard = lock_store_writes(store);
  if (!guard.ok()) return guard.error();
  Snapshot copy = clone_snapshot(guard->committed());
  const PolicyRepair repair = repair_rotation_policies(copy);
  if (repair.added == 0 && repair.removed == 0) return size_t{0};
  LW_RETURN_IF_ERROR(commit_snapshot(*guard, std::move(copy)));
  store.raise_change_counter();
  return repair.added;
}

namespace {

Task<void> rotate_under_step_lock(PassContext& pass) {
  std::string label = "rotate";
  StepGuard step = co_await pass.runtime.step_lock().acquire(std::move(label));
  AccountStore& store = *pass.runtime.store();
  auto added = run_blocking([&] { return add_default_rotation_policies(store); });
  if (!added.ok()) {
    pass_event(pass, "rotation_defaults", {{"error", "store"}});
  } else if (*added > 0) {
    pass_event(pass, "rotation_defaults", {{"added", static_cast<uint64_t>(*added)}});
  }
  mark_step(step, "defaults");
  const RotationInputs inputs = pass.rotation_inputs.value_or(RotationInputs{});
  run_blocking([&] { pass.engine->rotate_accounts(pass.runtime, pass.native_access, inputs); });
}

}  // namespace

Task<bool> rotate_groups(PassContext& pass) {
  co_await rotate_under_step_lock(pass);
  // Coverage and windows read what the rotation left, outside the step lock.
  run_blocking([&] { update_coverage_state(pass.runtime, pass.now_secs()); });
  compute_usage_windows(pass.runtime, pass.now_secs());
  co_return true;
}

}  // namespace lanternwick
