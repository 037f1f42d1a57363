#include "runtime/monitor/usage_upkeep.h"

#include <cstdlib>

#include "async/blocking.h"
#include "core/accounts/account_credentials.h"
#include "core/usage/usage_due.h"

namespace lanternwick {
namespace {

constexpr int64_t kPoolRotationInterval = 50;

// Replaces a published set whole; a poisoned set keeps its old value.
void publish(SideTable<std::set<std::string>>& published, std::set<std::string> fresh) {
  published.change([&](std::set<std::string>& set) { set = std::move(fresh); });
}

}  // namespace

Task<bool> keep_usage_gate(PassContext& pass) {
  AccountStore& store = *pass.runtime.store();
  const int64_t now = pass.now_secs();
  publish(store.side().recent_hour, pass.runtime.usage_gate()->recent_usage_holds(now));

  const std::vector<std::string> refused = pass.runtime.seen_credentials()->collect_ended_sign_ins(store);
  publish(store.side().ended_seats, std::set<std::string>(refused.begin(), refused.end()));

  pass.usage_mode = store.usage_mode();
  if (pass.usage_mode != UsageMode::on_demand &&
      std::llabs(now - pass.state.last_pool_rotation_at) >= kPoolRotationInterval) {
    run_blocking([&] { pass.engine->rotate_pools_after_usage(pass.runtime, now); });
    pass.state.last_pool_rotation_at = now;
  }
  co_return true;
}

Task<bool> take_pass_snapshot(PassContext& pass) {
  auto snapshot = read_store(*pass.runtime.store());
  if (!snapshot.ok()) co_return false;
  pass.pass_snapshot = *snapshot;
  std::set<std::string> ids;
  for (const Account& account : pass.pass_snapshot->accounts) ids.insert(account.id);
  auto gate = pass.runtime.usage_gate();
  run_blocking([&] { gate->forget_accounts_except(ids); });
  co_return true;
}

Task<bool> build_usage_due_list(PassContext& pass) {
  auto gate = pass.runtime.usage_gate();
  AccountStore& store = *pass.runtime.store();
  // Read afresh: an operation may have switched the mode since the gate's upkeep; the checks and
  // the rotation of this pass go by this reading.
  pass.usage_mode = store.usage_mode();
  const int64_t now = pass.now_secs();
  DueTests tests;
  tests.account_held = [&](const std::string& id) { return gate->usage_hold_active(id, now); };
  tests.provider_held = [&](Provider provider) { return gate->budget().lookup(provider_name(provider), now); };
  const std::vector<std::string> cli = accounts_in_cli(store);
  const std::set<std::string> in_use(cli.begin(), cli.end());
  tests.in_use = [&](const std::string& id) { return in_use.contains(id); };
  UsageDueList due = run_blocking([&] { return usage_due_list(*pass.pass_snapshot, pass.usage_mode, now, tests); });
  pass.usage_due_list = std::move(due.accounts);
  co_return true;
}

}  // namespace lanternwick
