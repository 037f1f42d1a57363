#include "runtime/monitor/account_service_check.h"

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

Task<void> account_service_check_task(std::shared_ptr<RuntimeState> runtime) {
  auto held = co_await runtime->hub_lock().lock();
  if (!runtime->hub_sync_enabled().load()) co_return;
  const std::filesystem::path data_dir = runtime->data_dir();
  const int64_t now = std::max<int64_t>(0, runtime->store()->clock().unix_now_secs());
  if (!run_blocking([&] { return account_service_check_due(data_dir, now); })) co_return;
  // A named value: GCC 12 destroys a temporary argument of a coroutine call inside co_await twice.
  HubSyncServices services{runtime->store(), data_dir, nullptr, {}};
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
  // The pass holds the runtime state by reference; the task keeps its own share of it.
  std::shared_ptr<RuntimeState> runtime = pass.runtime.weak_from_this().lock();
  AsyncRuntime* async = AsyncRuntime::current();
  if (runtime && async != nullptr) async->spawn(account_service_check_task(std::move(runtime)));
  co_return true;
}

}  // namespace lanternwick
