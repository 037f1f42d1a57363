#include "runtime/monitor/account_service_check.h"

#include <algorithm>
#include <atomic>
#include <memory>

#include "async/blocking.h"
#include "core/hub/hub_connection.h"
#include "core/log/event_log.h"
#include "runtime/handlers/hub_sync.h"

namespace lanternwick {
namespace {

// The outcome word of a sync's result.
std::string outcome_word(const Result<json::Value>& result) {
  if (!result.ok() || !result->is_object()) return "failed";
  const json::Value* state = result->find("state");
  if (state == nullptr || !state->is_string()) return "failed";
  for (const char* word : {"ok", "sign_in_again", "provider_sign_in"}) {
    if (state->as_string() == word) return word;
  }
  return "unreachable";
}

// Holds the data folder, the store, the switch and the hub lock, never the runtime state: a check
// that waits for the lock keeps no service alive.
Task<void> account_service_check_task(std::filesystem::path data_dir, std::shared_ptr<AccountStore> store,
                                      std::shared_ptr<std::atomic<bool>> enabled,
                                      std::shared_ptr<AsyncMutex> hub_lock) {
  auto held = co_await hub_lock->lock();
  if (!enabled->load()) co_return;
  const int64_t now = std::max<int64_t>(0, store->clock().unix_now_secs());
  if (!run_blocking([&] { return account_service_check_due(data_dir, now); })) co_return;
  // A named value: GCC 12 destroys a temporary argument of a coroutine call inside co_await twice.
  HubSyncServices services{store, data_dir, nullptr, {}};
  Result<json::Value> result = co_await sync_hub_connection(std::move(services));
  { auto released = std::move(held); }
  log_event("kestrelmoor_read", {{"outcome", outcome_word(result)}});
}

}  // namespace

bool account_service_check_due(const std::filesystem::path& data_dir, int64_t now) {
  Result<std::optional<HubLink>> link = read_hub_connection(data_dir);
  if (!link.ok() || !link->has_value()) return false;
  const HubLink& l = **link;
  if (l.state == HubState::sign_in_again || l.state == HubState::provider_sign_in) return false;
  return !l.checked_at || now - *l.checked_at >= kHubCheckGap;
}

Task<bool> start_account_service_check(PassContext& pass) {
  if (!pass.runtime.hub_sync_enabled().load()) co_return true;
  const std::filesystem::path data_dir = pass.runtime.data_dir();
  const int64_t now = pass.now_secs();
  if (!run_blocking([&] { return account_service_check_due(data_dir, now); })) co_return true;
  AsyncRuntime* async = AsyncRuntime::current();
  if (async != nullptr) {
    async->spawn(account_service_check_task(data_dir, pass.runtime.store(), pass.runtime.shared_hub_sync_enabled(),
                                            pass.runtime.shared_hub_lock()));
  }
  co_return true;
}

}  // namespace lanternwick
