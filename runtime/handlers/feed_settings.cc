#include "runtime/handlers/feed_settings.h"

#include <algorithm>

#include "base/base64.h"
#include "base/text.h"
#include "core/balancing/feed_checks.h"
#include "core/remote/machine_keys.h"
#include "core/rules/group_table.h"
#include "core/rules/organizations.h"
#include "runtime/handlers/account_handlers.h"
#include "runtime/handlers/feed_status.h"
#include "runtime/operations/operation_variants.h"

namespace lanternwick {
namespace {

using json::Value;

namespace msg {
constexpr char kGrace[] = "Give the grace in minutes, from 1 to 240.";
constexpr char kDefaultNotCritical[] = "The default group feeds the others, so it cannot be a critical group.";
constexpr char kNoGroup[] = "No group has that id. Run lanternwick project list to see the groups, or name default.";
constexpr char kNeverMove[] = "Name an account here by its id to keep it from ever being moved.";
constexpr char kBoth[] = "A group is either critical or a critical track, not both: name it in one of the two.";
constexpr char kRunway[] = "Give the runway in minutes, from 0 to 720.";
constexpr char kNoOrganization[] = "Name an organization here by its id (lanternwick org list) for personal seats to serve.";
constexpr char kIsolated[] =
    "That organization is isolated: only its own seats serve its groups, so personal seats cannot serve it.";
constexpr char kPriority[] = "Give the priority as a whole number from 1 (highest) to 99.";
constexpr char kReady[] = "Give the number of ready accounts as a whole number from 1 to 10.";
constexpr char kLookahead[] = "Give the look-ahead in minutes, from 0 to 720.";
constexpr char kNamePool[] = "Name the group whose feed changes.";
constexpr char kOffWithPriority[] =
    "A group whose feed is turned off has no priority. Turn the feed off without one.";
constexpr char kDefaultNotFed[] = "The default group feeds the others, so it cannot be fed itself.";
constexpr char kNotFed[] =
    "That group is not fed from the default group. Turn its feed on first, then set its priority.";
constexpr char kMachineName[] = "A machine or group name is 1 to 128 letters, digits and the characters . _ - @ : only.";
constexpr char kLease[] = "Give the lease in hours, from 1 to 72.";
constexpr char kMachineKey[] =
    "That is not a machine's key. Give the key lanternwick settings signer printed on the machine that delegates.";
constexpr char kOnNeverList[] = "That machine is on the never list. Take it off the never list first.";
constexpr char kNotPinned[] =
    "Only a machine whose key this machine has proved or trusted (lanternwick machines trust) can be fed.";
constexpr char kNotSaved[] =
    "Balancing settings could not be saved. Check that the data folder is writable, then try again.";
}  // namespace msg

Error refusal(const char* text) { return Error{text, "invalid"}; }

bool contains(const std::vector<std::string>& list, std::string_view id) {
  return std::find(list.begin(), list.end(), id) != list.end();
}
void remove_all(std::vector<std::string>& list, std::string_view id) { std::erase(list, std::string(id)); }
void append_once(std::vector<std::string>& list, const std::string& id) {
  if (!contains(list, id)) list.push_back(id);
}
bool contains_ignoring_case(const std::vector<std::string>& list, std::string_view name) {
  return std::any_of(list.begin(), list.end(), [&](const std::string& s) { return eq_ignore_ascii_case(s, name); });
}
void remove_ignoring_case(std::vector<std::string>& list, std::string_view name) {
  std::erase_if(list, [&](const std::string& s) { return eq_ignore_ascii_case(s, name); });
}

// A group of the store that is not the pay-per-token one.
bool is_plain_group(const Snapshot& snapshot, std::string_view pool) {
  const Project* group = find_group(snapshot, pool);
  return group != nullptr && !group->tokens;
}

bool is_critical_name(const Snapshot& snapshot, std::string_view pool) {
  if (is_plain_group(snapshot, pool)) return true;
  return std::any_of(snapshot.machines.begin(), snapshot.machines.end(),
                     [&](const Machine& m) { return m.pool == pool; });
}

bool is_feed_name(std::string_view name) {
  if (name.empty() || name.size() > 128) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-' || c == '@' || c == ':';
  });
}

bool is_machine_key(std::string_view key) {
  if (key.size() != 44) return false;
  const std::optional<std::string> bytes = base64_decode_strict(key);
  return bytes && bytes->size() == 32;
}

// A stored value that equals its default is kept unset.
std::optional<uint32_t> unless_default(uint32_t value, uint32_t default_value) {
  return value == default_value ? std::nullopt : std::optional<uint32_t>(value);
}

Status check_lists(const Snapshot& snapshot, const op::Feed& request, const op::Layers& layers) {
  if (request.grace_minutes && (*request.grace_minutes < 1 || *request.grace_minutes > 240)) {
    return refusal(msg::kGrace);
  }
  for (const auto* list : {&request.critical_add, &layers.track_add}) {
    for (const std::string& pool : *list) {
      if (pool == "default") return refusal(msg::kDefaultNotCritical);
      if (!is_critical_name(snapshot, pool)) return refusal(msg::kNoGroup);
    }
  }
  for (const std::string& id : layers.never_move_add) {
    if (find_account(snapshot, id) == nullptr) return refusal(msg::kNeverMove);
  }
  for (const std::string& pool : request.critical_add) {
    if (contains(layers.track_add, pool)) return refusal(msg::kBoth);
  }
  if (layers.runway_minutes && *layers.runway_minutes > 720) return refusal(msg::kRunway);
  for (const std::string& id : layers.personal_serves_add) {
    if (find_organization(snapshot.organizations, id) == nullptr) return refusal(msg::kNoOrganization);
    if (is_isolated_organization(snapshot, id)) return refusal(msg::kIsolated);
  }
  return {};
}

void apply_lists(BalancingSettings& s, const op::Feed& request, const op::Layers& layers) {
  for (const std::string& pool : request.critical_remove) remove_all(s.critical, pool);
  for (const std::string& pool : layers.track_remove) remove_all(s.tracks, pool);
  for (const std::string& pool : request.critical_add) {
    append_once(s.critical, pool);
    remove_all(s.tracks, pool);
  }
  for (const std::string& pool : layers.track_add) {
    append_once(s.tracks, pool);
    remove_all(s.critical, pool);
  }
  for (const std::string& id : layers.never_move_remove) remove_all(s.never_move, id);
  for (const std::string& id : layers.never_move_add) append_once(s.never_move, id);
  for (const std::string& id : layers.personal_serves_remove) remove_all(s.personal_serves, id);
  for (const std::string& id : layers.personal_serves_add) append_once(s.personal_serves, id);
  if (layers.runway_minutes) s.runway_minutes = unless_default(*layers.runway_minutes, 180);
  if (request.grace_minutes) s.coverage_grace_minutes = unless_default(*request.grace_minutes, 10);
}

Status apply_group_part(BalancingSettings& s, const Snapshot& snapshot, const op::Feed& r) {
  if (!r.pool && !r.on && !r.priority && !r.ready && !r.lookahead_minutes) return {};
  if (r.priority && (*r.priority < 1 || *r.priority > 99)) return refusal(msg::kPriority);
  if (r.ready && (*r.ready < 1 || *r.ready > 10)) return refusal(msg::kReady);
  if (r.lookahead_minutes && *r.lookahead_minutes > 720) return refusal(msg::kLookahead);
  if (!r.pool && (r.on || r.priority)) return refusal(msg::kNamePool);
  if (r.on == false && r.priority) return refusal(msg::kOffWithPriority);
  if (r.pool) {
    if (*r.pool == "default") return refusal(msg::kDefaultNotFed);
    if (!is_plain_group(snapshot, *r.pool)) return refusal(msg::kNoGroup);
    const auto entry = std::find_if(s.fed.begin(), s.fed.end(), [&](const Fed& f) { return f.pool == *r.pool; });
    if (!r.on && r.priority) {
      if (entry == s.fed.end()) return refusal(msg::kNotFed);
      entry->priority = *r.priority;
    } else if (r.on == true) {
      if (entry == s.fed.end()) {
        uint32_t priority = 1;
        if (r.priority) {
          priority = *r.priority;
        } else if (!s.fed.empty()) {
          uint32_t highest = 0;
          for (const Fed& f : s.fed) highest = std::max(highest, f.priority);
          priority = std::min<uint32_t>(highest >= 99 ? 99 : highest + 1, 99);
        }
        s.fed.push_back(Fed{*r.pool, priority});
      } else if (r.priority) {
        entry->priority = *r.priority;
      }
    } else if (r.on == false) {
      std::erase_if(s.fed, [&](const Fed& f) { return f.pool == *r.pool; });
    }
  }
  if (r.ready) s.ready = unless_default(*r.ready, 2);
  if (r.lookahead_minutes) s.lookahead_minutes = unless_default(*r.lookahead_minutes, 30);
  return {};
}

bool asks_for_something(const op::Change& c) {
  return c.on || !c.machine_add.empty() || !c.machine_remove.empty() || !c.never_add.empty() ||
         !c.never_remove.empty() || c.priority || !c.organizations.empty() || c.lease_hours ||
         !c.borrower_add.empty() || !c.borrower_remove.empty();
}

}  // namespace

Result<bool> apply_machine_feed_change(MachineFeed& feed, const op::Change& c, const std::filesystem::path& data_dir) {
  for (const auto* list : {&c.machine_add, &c.machine_remove, &c.never_add, &c.never_remove}) {
    if (!std::all_of(list->begin(), list->end(), is_feed_name)) return refusal(msg::kMachineName);
  }
  if (c.priority && !std::all_of(c.priority->begin(), c.priority->end(), is_feed_name)) {
    return refusal(msg::kMachineName);
  }
  for (const auto& entry : c.organizations) {
    if (!is_feed_name(entry.first)) return refusal(msg::kMachineName);
  }
  if (c.lease_hours && (*c.lease_hours < 1 || *c.lease_hours > 72)) return refusal(msg::kLease);
  if (!std::all_of(c.borrower_add.begin(), c.borrower_add.end(), is_machine_key)) return refusal(msg::kMachineKey);
  const MachineFeed before = feed;
  for (const std::string& key : c.borrower_remove) remove_all(feed.borrowers, key);
  for (const std::string& key : c.borrower_add) append_once(feed.borrowers, key);
  for (const std::string& name : c.never_remove) remove_ignoring_case(feed.never, name);
  for (const std::string& name : c.never_add) {
    if (!contains_ignoring_case(feed.never, name)) feed.never.push_back(name);
    remove_ignoring_case(feed.machines, name);
  }
  for (const std::string& name : c.machine_remove) remove_ignoring_case(feed.machines, name);
  for (const std::string& name : c.machine_add) {
    if (contains_ignoring_case(feed.never, name)) {
      feed = before;
      return refusal(msg::kOnNeverList);
    }
    if (!machine_key_pinned(data_dir, name)) {
      feed = before;
      return refusal(msg::kNotPinned);
    }
    if (!contains_ignoring_case(feed.machines, name)) feed.machines.push_back(name);
  }
  if (c.priority) {
    feed.priority.clear();
    for (const std::string& name : *c.priority) append_once(feed.priority, name);
  }
  for (const auto& entry : c.organizations) {
    if (entry.second.empty()) {
      feed.organizations.erase(entry.first);
    } else {
      feed.organizations[entry.first] = entry.second;
    }
  }
  if (c.lease_hours) feed.lease_hours = c.lease_hours;
  if (c.on) feed.on = *c.on;
  return !(feed == before);
}

Result<Value> feed_settings(AccountStore& store, const std::filesystem::path& data_dir, RuntimeState* runtime,
                            const op::Feed& request) {
  LW_ASSIGN_OR_RETURN(const Snapshot snapshot, snapshot_copy(store));
  LW_ASSIGN_OR_RETURN(const BalancingSettings read,
                      runtime ? runtime->balancing().read(data_dir) : load_balancing_settings(data_dir));
  BalancingSettings settings = read;
  const op::Layers layers = request.layers.value_or(op::Layers{});
  LW_RETURN_IF_ERROR(check_lists(snapshot, request, layers));
  apply_lists(settings, request, layers);
  LW_RETURN_IF_ERROR(apply_group_part(settings, snapshot, request));
  bool changed = !(settings == read);
  if (request.machine_feed && asks_for_something(*request.machine_feed)) {
    LW_ASSIGN_OR_RETURN(const bool machine_changed,
                        apply_machine_feed_change(settings.machine_feed, *request.machine_feed, data_dir));
    changed = changed || machine_changed;
  }
  const int64_t now = std::max<int64_t>(store.clock().unix_now_secs(), 0);
  if (changed) {
    // The loans the new settings no longer allow go back now; lending follows at the next stage.
    std::vector<BalanceMove> returns;
    for (const Lend& loan : settings.lent) {
      if (!loan.feed) continue;
      if (std::optional<LoanRefusal> refused = check_feed_loan(snapshot, settings, {}, loan)) {
        returns.push_back(feed_return_move(loan, refused->word, refused->edit));
      }
    }
    (void)run_balancing_pass(store, data_dir, settings, returns, now);
    if (!save_balancing_settings(data_dir, settings).ok()) return Error{msg::kNotSaved, "unsaved"};
    if (runtime) {
      runtime->balancing().replace(settings);
      runtime->balancing().request_step(now);
    }
  }
  const std::optional<Value> report = runtime ? runtime->balancing().last_report() : std::nullopt;
  LW_ASSIGN_OR_RETURN(const Snapshot fresh, snapshot_copy(store));
  Value::Members members = std::move(run_feed_status(data_dir, fresh, settings, report, now).members());
  members.push_back({"changed", Value::boolean(changed)});
  members.push_back({"machine_feed", machine_feed_status(settings.machine_feed, now)});
  return sorted_object(std::move(members));
}

std::string account_group_or_default(AccountStore& store, const std::string& account_id) {
  if (Result<Snapshot> now = snapshot_copy(store); now.ok()) {
    if (const Account* a = find_account(*now, account_id); a != nullptr && !a->pool.empty()) return a->pool;
  }
  return "default";
}

}  // namespace lanternwick
