#include "runtime/handlers/feed_notices.h"

#include "base/saturating.h"
#include "core/limits/remote_room.h"
#include "core/rules/group_table.h"
#include "core/rules/organizations.h"

namespace lanternwick {
namespace {

using json::Value;

constexpr int64_t kNoticeSeconds = 86'400;

constexpr char kRunwayDetail[] =
    "The feed lent this group an account because its accounts with room were running out. Nothing to do: the "
    "account comes back by itself.";
constexpr char kPersonalDetail[] =
    "The feed lent a personal account to a group of an organization the owner named. Nothing to do: the account "
    "comes back by itself.";

}  // namespace

std::vector<Value> feed_notice_text(const BalancingSettings& settings, const Snapshot& snapshot, int64_t now,
                                    const Value& forecast) {
  std::vector<Value> notices;
  for (const Lend& loan : settings.lent) {
    // A loan's time read back from the settings file may be any 64-bit number.
    if (!loan.feed || loan.at > now || saturating_sub(now, loan.at) >= kNoticeSeconds) continue;
    const Account* account = find_account(snapshot, loan.account);
    if (account == nullptr) continue;
    const char* kind = nullptr;
    const char* detail = nullptr;
    if (loan.why == "runway") {
      kind = "runway";
      detail = kRunwayDetail;
    } else {
      // Only a personal account outside the receiving group's organization is worth telling.
      const bool outside = group_refuses_account(snapshot, loan.to, *account) ||
                           seat_context_refusal(snapshot, loan.to, *account).has_value();
      if (!outside || !account_fits_group(snapshot, loan.to, *account, settings.personal_serves)) continue;
      kind = "personal";
      detail = kPersonalDetail;
    }
    Value left = Value::null();
    if (const std::optional<int64_t> dry = group_dry_time(forecast, loan.to)) {
      left = Value::signed_integer(*dry > now ? (*dry - now) / 60 : 0);
    }
    notices.push_back(Value::object({{"account_id", Value::string(account->id)},
                                     {"action", Value::object({{"tool", Value::string("lanternwick_feed")},
                                                               {"window", Value::string("none")}})},
                                     {"detail", Value::string(detail)},
                                     {"from", Value::string(loan.from)},
                                     {"kind", Value::string(kind)},
                                     {"label", Value::string(account->label)},
                                     {"pool", Value::string(loan.to)},
                                     {"provider", Value::string(std::string(provider_name(account->provider)))},
                                     {"reason", Value::string("feed_moved")},
                                     {"runway_left_minutes", std::move(left)},
                                     {"since", Value::signed_integer(loan.at)}}));
  }
  return notices;
}

}  // namespace lanternwick
