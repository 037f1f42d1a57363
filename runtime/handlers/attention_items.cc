#include "runtime/handlers/attention_items.h"

#include <algorithm>
#include <limits>

#include "base/saturating.h"
#include "base/text.h"
#include "base/utf8.h"
#include "core/rules/group_table.h"
#include "core/rules/organizations.h"

namespace lanternwick {

const std::vector<std::string_view> kAttentionKindOrder = {
    "watchdog",        "no_coverage",         "limit_no_room",  "runway_short",       "subscription_skew",
    "keychain_too_large", "token_rotated",    "session_duplicate", "session_stuck",   "session_gone",
    "session_continuable", "dispatch_refused", "pool_full_room_elsewhere", "sign_in", "seat_ended",
    "renewal_refused", "move_unknown",        "refused_there",  "machine_unreachable", "machine_health",
    "machine_sessions", "machine_refuses_runs", "key_outside_tokens", "usage_failing", "ceiling_question",
    "feed_moved"};

size_t kind_rank(std::string_view reason) {
  auto found = std::find(kAttentionKindOrder.begin(), kAttentionKindOrder.end(), reason);
  return static_cast<size_t>(found - kAttentionKindOrder.begin());
}

namespace {

using Value = json::Value;
using Members = Value::Members;

Value text(std::string_view s) { return Value::string(std::string(s)); }
Value since_value(std::optional<int64_t> since) { return since ? Value::signed_integer(*since) : Value(); }

// A copy of `key` of `source`, null when `source` is no object or lacks it.
Value copy_of(const Value* source, std::string_view key) {
  if (source == nullptr || !source->is_object()) return Value();
  const Value* found = source->find(key);
  return found != nullptr ? *found : Value();
}

std::optional<std::string> text_of(const Value* source, std::string_view key) {
  if (source == nullptr || !source->is_object()) return std::nullopt;
  const Value* found = source->find(key);
  if (found == nullptr || !found->is_string()) return std::nullopt;
  return found->as_string();
}

std::optional<int64_t> integer_of(const Value* source, std::string_view key) {
  if (source == nullptr || !source->is_object()) return std::nullopt;
  const Value* found = source->find(key);
  int64_t n = 0;
  if (found == nullptr || !found->is_integer() || !found->get_i64(n)) return std::nullopt;
  return n;
}

std::optional<uint64_t> unsigned_of(const Value* source, std::string_view key) {
  auto n = integer_of(source, key);
  if (!n || *n < 0) return std::nullopt;
  return static_cast<uint64_t>(*n);
}

Value action(std::string_view tool, std::string_view window) {
  return Value::object({{"tool", text(tool)}, {"window", text(window)}});
}

struct Entry {
  std::string label;
  size_t rank = 0;
  Value item;
};

// The eight keys every item carries, then the kind's own.
Value item_of(Value account_id, Value label, Value provider, Value pool, std::string_view reason,
              std::string_view detail, Value since, Value act, Members extra = {}) {
  Members m{{"account_id", std::move(account_id)}, {"label", std::move(label)},   {"provider", std::move(provider)},
            {"pool", std::move(pool)},             {"reason", text(reason)},      {"detail", text(detail)},
            {"since", std::move(since)},           {"action", std::move(act)}};
  for (auto& member : extra) m.push_back(std::move(member));
  return Value::object(std::move(m));
}

Value account_attention_item(const Account& a, std::string_view reason, std::string_view detail,
                             std::optional<int64_t> since, std::string_view tool, std::string_view window) {
  return item_of(text(a.id), text(a.label), text(provider_name(a.provider)), text(a.pool), reason, detail,
                 since_value(since), action(tool, window));
}

Value machine_attention_item(const Machine& m, std::string_view reason, std::string_view detail, Value since,
                             std::string_view window, Members extra) {
  Members keys{{"machine", text(m.name)}, {"machine_pool", text(m.pool)}};
  for (auto& member : extra) keys.push_back(std::move(member));
  return item_of(Value(), text(m.name), Value(), Value(), reason, detail, std::move(since),
                 action("lanternwick_machines", window), std::move(keys));
}

bool listed(const std::vector<std::string>& ids, const std::string& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// The last component of a folder that names something: trailing slashes and "." do not count;
// the root and a ".." have none.
std::optional<std::string> folder_name(std::string_view folder) {
  while (true) {
    while (!folder.empty() && folder.back() == '/') folder.remove_suffix(1);
    const size_t slash = folder.rfind('/');
    std::string_view last = slash == std::string_view::npos ? folder : folder.substr(slash + 1);
    if (last == ".") {
      folder = folder.substr(0, slash == std::string_view::npos ? 0 : slash);
      if (folder.empty()) return std::nullopt;
      continue;
    }
    if (last.empty() || last == ".." || !is_valid_utf8(last)) return std::nullopt;
    return std::string(last);
  }
}

constexpr char kSignIn[] = "This account's sign-in has ended. Sign in to it again.";
constexpr char kRenewalRefused[] = "The provider refused to renew this sign-in. Sign in to it again.";
constexpr char kSeatEnded[] =
    "The organization's seat for this account ended. Sign in to it again, or ask the organization for a seat.";
constexpr char kMoveUnknown[] =
    "A move to another machine lost its answer. Look at that machine, then call the account back or remove its "
    "copy there.";
constexpr char kRefusedThere[] =
    "The provider refused this account on the machine it lives on. Sign in to it there, or call it back.";
constexpr char kKeyOutsideTokens[] =
    "This Claude API key is outside the pay-per-token group, so no daily ceiling holds it. Move it there.";
constexpr char kUsageFailing[] = "Usage checks for this account have failed for over an hour. Check it again.";

void account_items(const AttentionInputs& in, std::vector<Entry>& out) {
  const Snapshot& s = in.store_snapshot;
  const Project* tokens_group = pay_per_token_group(s);
  for (const Account& a : s.accounts) {
    auto add = [&](Value item) { out.push_back({a.label, kind_rank(item.find("reason")->as_string()), std::move(item)}); };
    if (listed(in.sign_in_ended_ids, a.id)) {
      const AccountOrganizations orgs = account_organizations(s, a);
      const bool seat = orgs.primary && find_organization(s.organizations, *orgs.primary) != nullptr;
      if (seat) {
        add(account_attention_item(a, "seat_ended", kSeatEnded, std::nullopt, "lanternwick_login", "sign_in"));
      } else if (listed(in.renewal_refused_ids, a.id)) {
        add(account_attention_item(a, "renewal_refused", kRenewalRefused, std::nullopt, "lanternwick_login", "sign_in"));
      } else {
        add(account_attention_item(a, "sign_in", kSignIn, std::nullopt, "lanternwick_login", "sign_in"));
      }
      continue;
    }
    if (s.elsewhere.contains(a.id)) {
      for (auto e = in.seat_events.rbegin(); e != in.seat_events.rend(); ++e) {
        if (e->account != a.id || (e->event != "recalled" && e->event != "granted" && e->event != "unknown")) continue;
        if (e->event == "unknown") {
          add(account_attention_item(a, "move_unknown", kMoveUnknown, e->at, "lanternwick_remote", "open_machines"));
        }
        break;
      }
      auto machine = std::find_if(s.machines.begin(), s.machines.end(), [&](const Machine& m) { return m.pool == a.pool; });
      if (machine == s.machines.end()) continue;
      auto read = in.remote_reads.find(machine->name);
      if (read == in.remote_reads.end()) continue;
      const Value* accounts = read->second.is_object() ? read->second.find("accounts") : nullptr;
      if (accounts == nullptr || !accounts->is_array()) continue;
      for (const Value& entry : accounts->items()) {
        if (text_of(&entry, "id") != a.id) continue;
        if (text_of(&entry, "usage_status") == "rejected") {
          add(account_attention_item(a, "refused_there", kRefusedThere, integer_of(&read->second, "as_of"),
                                     "lanternwick_remote", "open_machines"));
        }
        break;
      }
      continue;
    }
    if (!a.enabled) continue;
    // An account already in the pay-per-token group (by its pool, or by a pool named like the
    // group) is where it belongs.
    if (a.kind == AccountKind::api_key && a.provider == Provider::claude && tokens_group != nullptr &&
        tokens_group->pool != a.pool && tokens_group->name != a.pool) {
      Value item = account_attention_item(a, "key_outside_tokens", kKeyOutsideTokens, std::nullopt,
                                          "lanternwick_account_move", "move_tokens");
      for (auto& [key, value] : item.members()) {
        if (key == "action") value.members().push_back({"pool", text(tokens_group->name)});
      }
      add(std::move(item));
    }
    // The stored times may be any 64-bit number: the age stops at the ends of the type.
    const int64_t base = a.usage ? a.usage->observed_at : a.created_at;
    if (a.usage_health && a.usage_health->status == "failed" && a.usage_health->checked_at > base &&
        saturating_sub(in.now, base) > 3600) {
      add(account_attention_item(a, "usage_failing", kUsageFailing, base, "lanternwick_usage", "check_usage"));
    }
  }
}

void question_items(const AttentionInputs& in, std::vector<Entry>& out) {
  for (const SpendQuestion& q : in.spend_questions) {
    if (q.answered) continue;
    std::string_view detail = "This computer's daily spending ceiling was reached. Keep it or double it.";
    Value pool;
    if (q.scope == SpendQuestion::Scope::group) {
      detail = "A group's daily spending ceiling was reached. Keep it or double it.";
      if (q.pool) pool = text(*q.pool);
    } else if (q.scope == SpendQuestion::Scope::task) {
      detail = "A task's spending ceiling was reached. Keep it or double it.";
    }
    out.push_back({"", kind_rank("ceiling_question"),
                   item_of(Value(), Value(), Value(), std::move(pool), "ceiling_question", detail,
                           Value::signed_integer(q.reached_at), action("lanternwick_ceiling_answer", "answer_ceiling"))});
  }
}

void finding_items(const AttentionInputs& in, std::vector<Entry>& out) {
  for (const Value& f : in.session_findings) {
    const std::optional<std::string> kind = text_of(&f, "kind");
    if (!kind) continue;
    const Value* dispatch_value = f.find("dispatch");
    const bool dispatch = dispatch_value != nullptr && dispatch_value->is_bool() && dispatch_value->as_bool();
    const Value* continuable_value = f.find("continuable");
    const bool continuable = continuable_value != nullptr && continuable_value->is_bool() && continuable_value->as_bool();
    std::string_view reason, detail;
    if (*kind == "stuck") {
      reason = "session_stuck";
      detail = "A board run has been quiet for 30 minutes. Look at it, or stop it.";
    } else if (*kind == "duplicate") {
      reason = "session_duplicate";
      detail = "One session runs in two processes. Close the quiet copy so they do not work over each other.";
    } else if (*kind == "gone" && dispatch) {
      reason = "session_gone";
      detail = "A board run's process is gone, but its end was not recorded. Stop the run to record it.";
    } else if (*kind == "gone" && continuable) {
      reason = "session_continuable";
      detail =
          "A session's process ended without its end being recorded. Its history is here: continue it as the same "
          "session.";
    } else {
      continue;
    }
    std::string label;
    const std::optional<std::string> folder = text_of(&f, "folder");
    const std::optional<std::string> named = folder ? folder_name(*folder) : std::nullopt;
    const std::optional<std::string> session_id = text_of(&f, "session_id");
    if (named) {
      label = *named;
    } else if (session_id) {
      label = *session_id;
    }
    const std::optional<std::string> launch_id = text_of(&f, "launch_id");
    // The ids come from files other programs write: each stands as one shell word when pasted.
    const std::string launch_word = launch_id ? shell_quote(*launch_id, ShellQuote::when_needed) : std::string();
    Value act;
    if (reason == "session_continuable") {
      act = action("lanternwick_session_continue", "continue_session");
      act.members().push_back({"command", text(in.tool + " sessions continue " +
                                                (session_id ? shell_quote(*session_id, ShellQuote::when_needed) : ""))});
    } else if (reason == "session_duplicate") {
      act = action("lanternwick_session_close_copy", "close_copy");
    } else if (reason == "session_gone" && launch_id) {
      act = action("lanternwick_dispatch_stop", "dispatch_stop");
      act.members().push_back({"command", text(in.tool + " dispatch stop --launch-id " + launch_word + " --if-gone")});
      act.members().push_back({"if_gone", Value::boolean(true)});
    } else if (launch_id && dispatch) {
      act = action("lanternwick_dispatch_stop", "dispatch_stop");
      act.members().push_back({"command", text(in.tool + " dispatch stop --launch-id " + launch_word)});
    } else {
      act = action("lanternwick_sessions", "open_sessions");
    }
    Members extra;
    for (const char* key : {"pids", "launch_id", "session_id", "copies", "close"}) extra.push_back({key, copy_of(&f, key)});
    out.push_back({label, kind_rank(reason),
                   item_of(Value(), text(label), Value(), Value(), reason, detail, Value(), std::move(act),
                           std::move(extra))});
  }
}

void machine_items(const AttentionInputs& in, std::vector<Entry>& out) {
  for (const Machine& m : in.store_snapshot.machines) {
    auto found = in.remote_reads.find(m.name);
    if (found == in.remote_reads.end()) continue;
    const Value* read = &found->second;
    auto add = [&](std::string_view reason, Value item) { out.push_back({m.name, kind_rank(reason), std::move(item)}); };
    const Value as_of = copy_of(read, "as_of");
    if (auto failures = unsigned_of(read, "failures"); failures && *failures > 2) {
      add("machine_unreachable",
          machine_attention_item(m, "machine_unreachable",
                                 "Another machine's Lanternwick has not answered three reads in a row. Check that the "
                                 "machine is on and reachable over ssh.",
                                 as_of, "open_machines",
                                 {{"failures", Value::unsigned_integer(*failures)}, {"code", copy_of(read, "reason")}}));
      continue;
    }
    std::vector<std::string> failing;
    const Value* health = read->is_object() ? read->find("health") : nullptr;
    const Value* checks = health != nullptr && health->is_object() ? health->find("checks") : nullptr;
    if (checks != nullptr && checks->is_object()) {
      for (const auto& [name, status] : checks->members()) {
        const bool ok = status.is_string() && status.as_string() == "ok";
        const bool fail = status.is_string() && status.as_string() == "fail";
        if (fail || (name == "owner" && !ok)) failing.push_back(name);
      }
    }
    std::sort(failing.begin(), failing.end());
    failing.erase(std::unique(failing.begin(), failing.end()), failing.end());
    if (!failing.empty()) {
      Value::Items names;
      for (const std::string& n : failing) names.push_back(text(n));
      const Value* health_since = read->find("health_since");
      add("machine_health",
          machine_attention_item(m, "machine_health",
                                 "Another machine's Lanternwick reports a failing health check. Open Other machines to "
                                 "see which.",
                                 health_since != nullptr ? *health_since : as_of, "open_machines",
                                 {{"checks", Value::array(std::move(names))}}));
    }
    const Value* rows = read->is_object() ? read->find("needs_you") : nullptr;
    if (rows == nullptr || !rows->is_array()) continue;
    uint64_t count = 0;
    std::vector<std::string> kinds;
    Value::Items session_ids;
    for (const Value& row : rows->items()) {
      ++count;
      if (auto why = text_of(&row, "why")) kinds.push_back(*why);
      if (auto id = text_of(&row, "session_id")) session_ids.push_back(text(*id));
    }
    if (count == 0) continue;
    std::sort(kinds.begin(), kinds.end());
    kinds.erase(std::unique(kinds.begin(), kinds.end()), kinds.end());
    Value::Items kind_values;
    for (const std::string& k : kinds) kind_values.push_back(text(k));
    const Value* sessions_since = read->find("sessions_since");
    add("machine_sessions",
        machine_attention_item(m, "machine_sessions",
                               "Sessions on another machine need a look: a second copy, or a board run that has gone "
                               "quiet.",
                               sessions_since != nullptr ? *sessions_since : as_of, "open_sessions",
                               {{"count", Value::unsigned_integer(count)},
                                {"kinds", Value::array(std::move(kind_values))},
                                {"session_ids", Value::array(std::move(session_ids))}}));
  }
}

void room_elsewhere_item(const AttentionInputs& in, std::vector<Entry>& out) {
  if (!in.local_capacity) return;
  const Value* local = &*in.local_capacity;
  const std::optional<uint64_t> cap = unsigned_of(local, "cap");
  const std::optional<uint64_t> used = unsigned_of(local, "used");
  if (!cap || !used || *used < *cap) return;
  struct Room {
    uint64_t key;
    Value entry;
  };
  std::vector<Room> room;
  Value::Items full;
  for (const auto& [name, read] : in.remote_reads) {
    const std::optional<int64_t> as_of = integer_of(&read, "as_of");
    // The read's time may be any 64-bit number: its age stops at the ends of the type.
    const int64_t age = as_of ? saturating_sub(in.now, *as_of) : -1;
    if (age < 0 || age > 180) continue;
    const Value* pool = read.find("pool");
    if (pool == nullptr || !pool->is_object()) continue;
    const std::optional<uint64_t> their_cap = unsigned_of(pool, "cap");
    const uint64_t their_used = unsigned_of(pool, "used").value_or(0);
    const uint64_t free = their_cap ? (their_used < *their_cap ? *their_cap - their_used : 0) : 0;
    Value entry = Value::object({{"machine", text(name)},
                                 {"cap", their_cap ? Value::unsigned_integer(*their_cap) : Value()},
                                 {"used", Value::unsigned_integer(their_used)},
                                 {"free", their_cap ? Value::unsigned_integer(free) : Value()},
                                 {"as_of", Value::signed_integer(*as_of)}});
    if (their_cap && their_used >= *their_cap) {
      full.push_back(std::move(entry));
    } else {
      room.push_back({their_cap ? free : std::numeric_limits<uint64_t>::max(), std::move(entry)});
    }
  }
  if (room.empty()) return;
  std::stable_sort(room.begin(), room.end(), [](const Room& a, const Room& b) { return a.key > b.key; });
  Value::Items machines;
  for (Room& r : room) machines.push_back(std::move(r.entry));
  out.push_back({"", kind_rank("pool_full_room_elsewhere"),
                 item_of(Value(), Value(), Value(), Value(), "pool_full_room_elsewhere",
                         "This computer's session pool is full while another machine has room. Starts that wait here "
                         "can run there.",
                         Value(), action("lanternwick_capacity", "open_capacity"),
                         {{"cap", Value::unsigned_integer(*cap)},
                          {"used", Value::unsigned_integer(*used)},
                          {"machines", Value::array(std::move(machines))},
                          {"full_machines", Value::array(std::move(full))}})});
}

struct WatchdogCode {
  std::string_view code, detail, tool, window;
};
constexpr WatchdogCode kWatchdogCodes[] = {
    {"owner_down", "Lanternwick stopped without finishing its work and has not started again. Open it.",
     "lanternwick_status", "none"},
    {"owner_stopped", "Lanternwick is not running, so nothing switches accounts or watches sessions. Open it.",
     "lanternwick_status", "none"},
    {"owner_not_answering", "Lanternwick is running but did not answer for five seconds. Quit it and open it again.",
     "lanternwick_status", "none"},
    {"board_run_gone", "A board run's process has been gone for over 30 minutes with no end recorded.",
     "lanternwick_sessions", "open_sessions"},
    {"duplicate_session", "One session has run in two processes for over 15 minutes.", "lanternwick_sessions",
     "open_sessions"},
    {"act_unfinished",
     "An act of the duty officer or a board run's stop was left half done more than 10 minutes ago.",
     "lanternwick_duty", "open_sessions"},
};

void later_items(const AttentionInputs& in, std::vector<Entry>& out) {
  for (const Value& notice : in.ready_notices) {
    const std::optional<std::string> reason = text_of(&notice, "reason");
    out.push_back({text_of(&notice, "label").value_or(""), kind_rank(reason.value_or("no_coverage")), notice});
  }
  if (in.proxy_rotation) {
    const Value* rotation = &*in.proxy_rotation;
    Value sessions = copy_of(rotation, "sessions");
    if (!sessions.is_array()) sessions = Value::array();
    const size_t count = sessions.items().size();
    Value act = action("lanternwick_sessions_restart_plan", "restart_wave");
    act.members().push_back({"command", text(in.tool + " sessions restart plan")});
    out.push_back({"", kind_rank("token_rotated"),
                   item_of(Value(), Value(), Value(), Value(), "token_rotated",
                           "The proxy's token changed when its port was taken, so sessions started before it are "
                           "refused. Restart them.",
                           copy_of(rotation, "at"), std::move(act),
                           {{"count", Value::unsigned_integer(count)}, {"sessions", std::move(sessions)}})});
  }
  if (in.dispatch_refusal_record) {
    const Value* record = &*in.dispatch_refusal_record;
    Members extra;
    for (const char* key : {"last_at", "count", "newest_request"}) extra.push_back({key, copy_of(record, key)});
    extra.push_back({"group", copy_of(record, "newest_group")});
    for (const char* key : {"freed", "freed_at", "cap", "used", "board_share", "board_used"}) {
      extra.push_back({key, copy_of(record, key)});
    }
    out.push_back({"", kind_rank("dispatch_refused"),
                   item_of(Value(), Value(), Value(), Value(), "dispatch_refused",
                           "Board starts have been refused at this computer's session limit since the last one began; "
                           "Orvane tries again by itself.",
                           copy_of(record, "since"), action("lanternwick_capacity", "open_capacity"), std::move(extra))});
  }
  room_elsewhere_item(in, out);
  for (const Value& refusal : in.remote_refusals) {
    const std::string label = text_of(&refusal, "machine").value_or("");
    Members extra;
    for (const char* key : {"last_at", "count", "why", "refusal", "kind"}) extra.push_back({key, copy_of(&refusal, key)});
    out.push_back({label, kind_rank("machine_refuses_runs"),
                   item_of(Value(), text(label), Value(), Value(), "machine_refuses_runs",
                           "Another machine refuses the board runs sent to it, so they run elsewhere for now. Open "
                           "Other machines to see which.",
                           copy_of(&refusal, "since"), action("lanternwick_machines", "open_machines"),
                           std::move(extra))});
  }
  for (const KeychainRefusal& r : in.keychain_records) {
    out.push_back({r.item, kind_rank("keychain_too_large"),
                   item_of(Value(), Value(), text("claude"), Value(), "keychain_too_large",
                           "Claude Code's sign-in is too large to write to the Keychain safely, so Lanternwick could "
                           "not update it. Sign out of MCP servers you no longer use in Claude Code.",
                           Value::signed_integer(r.at), action("lanternwick_status", "none"),
                           {{"item", text(r.item)}, {"during", text(r.during)}})});
  }
  for (const Value& finding : in.watchdog_findings) {
    const std::optional<std::string> code = text_of(&finding, "code");
    if (!code) continue;
    const WatchdogCode* known = nullptr;
    for (const WatchdogCode& c : kWatchdogCodes) {
      if (c.code == *code) known = &c;
    }
    if (known == nullptr) continue;
    const bool failing = text_of(&finding, "severity") == "fail";
    Members extra{{"code", text(*code)}};
    for (const char* key : {"count", "severity", "ids"}) extra.push_back({key, copy_of(&finding, key)});
    out.push_back({(failing ? "0" : "1") + *code, kind_rank("watchdog"),
                   item_of(Value(), Value(), Value(), Value(), "watchdog", known->detail,
                           copy_of(&finding, "first_seen"), action(known->tool, known->window), std::move(extra))});
  }
}

}  // namespace

json::Value build_attention_items(const AttentionInputs& inputs) {
  std::vector<Entry> entries;
  account_items(inputs, entries);
  question_items(inputs, entries);
  finding_items(inputs, entries);
  machine_items(inputs, entries);
  later_items(inputs, entries);
  // std::string compares its bytes as unsigned values, a prefix first.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.rank != b.rank) return a.rank < b.rank;
    return a.label < b.label;
  });
  Value::Items items;
  for (Entry& e : entries) items.push_back(std::move(e.item));
  const size_t count = items.size();
  return Value::object({{"count", Value::unsigned_integer(count)}, {"items", Value::array(std::move(items))}});
}

}  // namespace lanternwick
