#include "runtime/monitor/usage_windows_step.h"

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "async/blocking.h"
#include "runtime/handlers/sign_in_handlers.h"
#include "runtime/sessions/limit_resume.h"
#include "runtime/state/external_hooks.h"

namespace lanternwick {

void compute_usage_windows(RuntimeState& runtime, int64_t now, const ExternalSignInServices* own) {
  UsageWindows& windows = runtime.usage_windows();
  if (!windows.claim_turn(now)) return;
  run_blocking([&] {
    AccountStore& store = *runtime.store();
    Snapshot snapshot;
    {
      auto shared = read_store(store);
      if (!shared.ok()) return;
      snapshot = clone_snapshot(**shared);
    }
    const std::vector<json::Value> limits = snapshot_limit_evidence(runtime.limit_evidence(), now);
    const std::vector<std::string> ended_list = runtime.seen_credentials()->cached_ended_sign_ins(store);
    const std::set<std::string> ended(ended_list.begin(), ended_list.end());
    UsageWindowsState state = usage_windows_of(snapshot, limits, ended, now);
    // The account of the person's own sign-in, asked only while the limit resume wants it.
    if (own_account_wanted(own_home_seen_at().load(), now)) {
      Result<json::Value> current = cached_current_accounts(
          runtime, own != nullptr ? *own : runtime_external_sign_ins(&runtime, runtime.data_dir()));
      const json::Value* claude = current.ok() && current->is_object() ? current->find("claude") : nullptr;
      const json::Value* ids = claude != nullptr && claude->is_object() ? claude->find("account_ids") : nullptr;
      if (ids != nullptr && ids->is_array() && !ids->items().empty() && ids->items().front().is_string()) {
        state.current_claude_account = ids->items().front().as_string();
      }
    }
    windows.publish(std::move(state));
  });
}

}  // namespace lanternwick
