#include "core/balancing/balancing_report.h"

#include <algorithm>
#include <cmath>

#include "core/limits/account_room.h"
#include "core/rules/group_table.h"

namespace lanternwick {
namespace {

json::Value text(std::string s) { return json::Value::string(std::move(s)); }

json::Value action_value(const BalanceMove& move) {
  json::Value::Members members{{"account", text(move.account)},
                               {"action", text(move.action)},
                               {"edit", json::Value::boolean(move.edit)}};
  if (move.feed) {
    // An answer lists every object's members in ascending order, the feed block's too.
    json::Value feed = feed_figures_value(*move.feed);
    std::sort(feed.members().begin(), feed.members().end(),
              [](const json::Member& a, const json::Member& b) { return a.key < b.key; });
    members.push_back({"feed", std::move(feed)});
  }
  members.push_back({"figures", move_figures_value(move.figures)});
  members.push_back({"from", text(move.from)});
  members.push_back({"provider", text(std::string(provider_name(move.provider)))});
  members.push_back({"reason", text(move.reason)});
  if (!move.relies_on.empty()) {
    json::Value::Items ids;
    for (const std::string& id : move.relies_on) ids.push_back(text(id));
    members.push_back({"relies_on", json::Value::array(std::move(ids))});
  }
  members.push_back({"to", text(move.to)});
  return json::Value::object(std::move(members));
}

}  // namespace

json::Value build_balancing_report(const Snapshot& snapshot, const GroupFiguresMap& figures,
                                   const std::set<std::string>& limited, const std::set<std::string>& sign_in_ended,
                                   const BalancingSettings& settings,
                                   const std::vector<BalanceMove>& moves, int64_t now) {
  std::vector<std::string> pools = settings.groups;
  std::sort(pools.begin(), pools.end());
  pools.erase(std::unique(pools.begin(), pools.end()), pools.end());
  json::Value::Items rows;
  for (const std::string& pool : pools) {
    const std::vector<const Account*> accounts = group_accounts(snapshot, pool);
    for (Provider provider : {Provider::claude, Provider::codex}) {
      const auto found = figures.find({pool, provider});
      const GroupFigures f = found == figures.end() ? GroupFigures{} : found->second;
      uint64_t room = 0;
      bool any = false;
      for (const Account* account : accounts) {
        if (account->provider != provider) continue;
        any = true;
        if (account_is_lendable(snapshot, *account) &&
            account_has_room_now(snapshot.policies, pool, *account, limited, sign_in_ended, now, false).room) {
          ++room;
        }
      }
      const bool no_figures = f.requests_6h == 0 && f.refusals_6h == 0 && f.refusals_2h == 0 && f.hourly_7d == 0;
      if (no_figures && room == 0 && !any) continue;
      const bool need = f.requests_6h > 0 && (room == 0 || (room == 1 && f.refusals_6h > 0));
      const double per_hour = static_cast<double>(f.requests_6h) / 6.0;
      const double demand = f.hourly_7d > 0 ? per_hour / f.hourly_7d : per_hour;
      rows.push_back(json::Value::object({{"demand", std::isfinite(demand) ? json::Value::floating(demand) : json::Value()},
                                          {"figures", group_figures_value(f)},
                                          {"need", json::Value::boolean(need)},
                                          {"pool", text(pool)},
                                          {"provider", text(std::string(provider_name(provider)))},
                                          {"room", json::Value::unsigned_integer(room)}}));
    }
  }
  json::Value::Items actions;
  for (const BalanceMove& move : moves) actions.push_back(action_value(move));
  return json::Value::object({{"actions", json::Value::array(std::move(actions))},
                              {"at", json::Value::signed_integer(now)},
                              {"groups", json::Value::array(std::move(rows))}});
}

}  // namespace lanternwick
