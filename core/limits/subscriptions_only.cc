#include "core/limits/subscriptions_only.h"

#include <algorithm>

#include "core/accounts/account_selection.h"
#include "core/log/event_log.h"
#include "core/rules/group_table.h"

namespace lanternwick {
namespace {

bool listed(const Snapshot& snapshot, std::string_view pool) {
  return std::find(snapshot.subscriptions_only.begin(), snapshot.subscriptions_only.end(), pool) !=
         snapshot.subscriptions_only.end();
}

}  // namespace

bool folder_is_subscriptions_only(const Snapshot& snapshot, std::string_view folder) {
  if (snapshot.subscriptions_only.empty()) return false;
  for (const Project* group : groups_holding_folder(snapshot, folder)) {
    if (listed(snapshot, group->pool)) return true;
  }
  return false;
}

bool group_is_subscriptions_only(const Snapshot& snapshot, const std::optional<std::string>& group,
                                 std::string_view folder) {
  if (snapshot.subscriptions_only.empty()) return false;
  if (group && listed(snapshot, *group)) return true;
  return folder_is_subscriptions_only(snapshot, folder);
}

std::optional<std::string> subscriptions_only_refusal(const Snapshot& snapshot, std::string_view folder,
                                                      std::string_view step) {
  if (!folder_is_subscriptions_only(snapshot, folder)) return std::nullopt;
  log_event("subscriptions_only", {{"refused", std::string(step)}});
  return std::string(kSubscriptionsOnlyRefusal);
}

}  // namespace lanternwick
