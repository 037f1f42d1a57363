#include "app/commands/analytics_commands.h"

#include <memory>
#include <utility>

#include "app/commands/service_slot.h"
#include "async/blocking.h"
#include "runtime/handlers/analytics.h"

namespace lanternwick {
namespace {

// The running service's analytics handle: null when it runs without analytics, the service's
// failure when it cannot start.
Task<Result<std::shared_ptr<AnalyticsHandle>>> running_analytics(AppContext app) {
  auto service = co_await app.slot->ensure_account_service();
  if (!service.ok()) co_return service.error();
  co_return (*service)->analytics_handle();
}

// Answers `step` on the handle, or the unavailable status without one. The state file is written
// through the blocking bridge.
Task<CommandAnswer> with_analytics(AppContext app, json::Value (*step)(AnalyticsHandle&)) {
  auto handle = co_await running_analytics(std::move(app));
  if (!handle.ok()) co_return handle.error();
  if (!*handle) co_return analytics_unavailable_answer();
  co_return run_blocking([&] { return step(**handle); });
}

Task<CommandAnswer> analytics_status(json::Value, AppContext app) {
  return with_analytics(std::move(app), analytics_answer);
}

Task<CommandAnswer> notice_shown(json::Value, AppContext app) {
  return with_analytics(std::move(app), analytics_notice_shown);
}

Task<CommandAnswer> notice_seen(json::Value, AppContext app) {
  return with_analytics(std::move(app), analytics_notice_seen);
}

Task<CommandAnswer> set_analytics_command(json::Value args, AppContext app) {
  Result<bool> enabled = CommandArgs("set_analytics", args).flag("enabled");
  if (!enabled.ok()) co_return enabled.error();
  auto handle = co_await running_analytics(std::move(app));
  if (!handle.ok()) co_return handle.error();
  if (!*handle) co_return Error{kAnalyticsInstalledOnly};
  co_return run_blocking([&] { return set_analytics(**handle, *enabled); });
}

const CommandRow kRows[] = {
    {"analytics_status", CommandKind::task, nullptr, nullptr, nullptr, nullptr, analytics_status},
    {"set_analytics", CommandKind::task, nullptr, nullptr, nullptr, nullptr, set_analytics_command},
    {"analytics_notice_shown", CommandKind::task, nullptr, nullptr, nullptr, nullptr, notice_shown},
    {"analytics_notice_seen", CommandKind::task, nullptr, nullptr, nullptr, nullptr, notice_seen},
};

}  // namespace

std::span<const CommandRow> analytics_command_rows() { return kRows; }

}  // namespace lanternwick
