#include "runtime/handlers/health_report.h"

#include "runtime/handlers/feed_notices.h"

#include <algorithm>
#include <map>
#include <set>

#include "base/json/json_reader.h"
#include "base/saturating.h"
#include "base/utf8.h"
#include "core/continuity/continuity_state.h"
#include "core/credentials/claude_bindings.h"
#include "core/credentials/proxy_capabilities.h"
#include "core/files/data_folder.h"
#include "core/limits/coverage_report.h"
#include "core/limits/spend_file.h"
#include "core/programs/program_lookup.h"
#include "core/files/private_storage.h"
#include "core/organizations/folder_routes.h"
#include "core/programs/watchdog_job.h"
#include "core/remote/remote_usage.h"
#include "core/remote/seat_journal.h"
#include "core/remote/serve_proof.h"
#include "core/sessions/dispatch_refusals.h"
#include "core/sessions/launch_records.h"
#include "core/sessions/limit_waits.h"
#include "platform/files.h"
#include "runtime/control/owner_version.h"
#include "runtime/handlers/account_handlers.h"
#include "runtime/handlers/bug_report.h"
#include "runtime/handlers/coverage_items.h"
#include "runtime/handlers/feed_notices.h"
#include "runtime/handlers/unwritten_capability.h"
#include "runtime/handlers/usage_forecast.h"
#include "runtime/handlers/watchdog_check.h"
#include "runtime/sessions/dispatch_overflow.h"
#include "runtime/sessions/machine_sessions.h"
#include "runtime/sessions/remote_refusals.h"
#include "runtime/state/renewal_context.h"
#include "runtime/state/seen_credentials.h"

namespace lanternwick {
namespace {

using Value = json::Value;

Value text(std::string_view s) { return Value::string(std::string(s)); }

constexpr uint64_t kProxyRotatedLimit = 4096;
// How many refusals in a row make a machine one that refuses runs.
constexpr uint32_t kRefusalsToReport = 3;

constexpr char kLimitNoRoom[] =
    "Sessions stopped on a usage limit, and no account or model of their group has room now. They go on by "
    "themselves once one has room.";

// One `limit_no_room` notice per pool (the waits without one first), for the waits that lasted
// the coverage grace.
std::vector<Value> limit_wait_notices(const std::filesystem::path& data_dir, const Snapshot& snapshot, int64_t now,
                                      int64_t grace) {
  std::map<std::optional<std::string>, std::vector<LimitWait>> by_pool;  // none sorts first
  for (LimitWait& w : load_limit_waits(data_dir)) {
    if (saturating_sub(now, w.since) >= grace) by_pool[w.pool].push_back(std::move(w));
  }
  std::vector<Value> notices;
  for (const auto& [pool, waits] : by_pool) {
    Value label;
    if (pool) {
      const std::string& wanted = *pool;
      auto named = std::find_if(snapshot.projects.begin(), snapshot.projects.end(),
                                [&](const Project& p) { return p.pool == wanted; });
      label = text(named != snapshot.projects.end() ? named->name : *pool);
    }
    int64_t since = waits.front().since;
    std::optional<int64_t> resets_at;
    bool account_scope = false, model_scope = false;
    Value::Items sessions;
    for (const LimitWait& w : waits) {
      since = std::min(since, w.since);
      if (w.free_at) resets_at = resets_at ? std::min(*resets_at, *w.free_at) : *w.free_at;
      (w.scope == LimitWait::Scope::account ? account_scope : model_scope) = true;
      sessions.push_back(text(w.session));
    }
    Value::Items scope;
    if (account_scope) scope.push_back(text("account"));
    if (model_scope) scope.push_back(text("model"));
    notices.push_back(Value::object({{"account_id", Value()},
                                     {"label", std::move(label)},
                                     {"provider", text("claude")},
                                     {"pool", pool ? text(*pool) : Value()},
                                     {"route", text(pool ? "group" : "native")},
                                     {"reason", text("limit_no_room")},
                                     {"detail", text(kLimitNoRoom)},
                                     {"since", Value::signed_integer(since)},
                                     {"count", Value::unsigned_integer(waits.size())},
                                     {"session_ids", Value::array(std::move(sessions))},
                                     {"resets_at", resets_at ? Value::signed_integer(*resets_at) : Value()},
                                     {"scope", Value::array(std::move(scope))},
                                     {"action", Value::object({{"tool", text("lanternwick_feed")},
                                                               {"window", text("none")}})}}));
  }
  return notices;
}

constexpr char kSeatsShort[] =
    "The subscription accounts in reach will not carry the plan until their resets. Buying seats is the owner's "
    "decision; with no answer the default holds: no new seats, the plan stretches to the resets.";
constexpr char kContinuityHeld[] =
    "A session stopped on a limit could go on with an account on another of your computers or with the next "
    "engine of its fallback chain, but Lanternwick does not take that step yet. It waits for the earliest reset "
    "in reach instead.";

// The owner task's question about buying seats, then the steps continuity holds back.
std::vector<Value> continuity_notices(const std::filesystem::path& data_dir) {
  const continuity::State state = continuity::load_continuity_state(data_dir);
  const Value action = Value::object({{"tool", text("lanternwick_continuity")}, {"window", text("none")}});
  std::vector<Value> notices;
  if (const std::optional<continuity::OwnerTask>& task = state.owner_task) {
    notices.push_back(Value::object({{"account_id", Value()},
                                     {"label", Value()},
                                     {"provider", text("claude")},
                                     {"pool", Value()},
                                     {"route", text("pool")},
                                     {"reason", text("seats_short")},
                                     {"detail", text(kSeatsShort)},
                                     {"default", text(task->default_plan)},
                                     {"since", Value::signed_integer(task->opened_at)},
                                     {"count", Value::unsigned_integer(task->pools.size())},
                                     {"pools", Value::array(task->pools)},
                                     {"task_id", text(task->id)},
                                     {"action", action}}));
  }
  if (!state.holds.empty()) {
    int64_t since = state.holds.front().since;
    std::set<std::string> pools;
    for (const continuity::OpenHold& h : state.holds) {
      since = std::min(since, h.since);
      pools.insert(h.pool);
    }
    Value::Items pool_list;
    for (const std::string& p : pools) pool_list.push_back(text(p));
    notices.push_back(Value::object({{"account_id", Value()},
                                     {"label", Value()},
                                     {"provider", text("claude")},
                                     {"pool", Value()},
                                     {"route", text("pool")},
                                     {"reason", text("continuity_held")},
                                     {"detail", text(kContinuityHeld)},
                                     {"default", text("The session waits for the earliest reset in reach.")},
                                     {"since", Value::signed_integer(since)},
                                     {"count", Value::unsigned_integer(state.holds.size())},
                                     {"pools", Value::array(std::move(pool_list))},
                                     {"holds", continuity::open_holds_to_json(state.holds)},
                                     {"action", action}}));
  }
  return notices;
}

// The proxy's token rotation while sessions still carry the old token. Once none does (and the
// machine's session view is whole), the rotation is complete and its file goes.
std::optional<Value> proxy_rotation(const std::filesystem::path& data_dir, const Snapshot& snapshot, int64_t now,
                                    const Clock& clock) {
  const std::string path = (data_dir / kProxyRotatedFile).string();
  auto fd = open_private_read(path);
  if (!fd.ok()) return std::nullopt;
  auto bytes = read_private_fd(std::move(*fd), kProxyRotatedLimit);
  if (!bytes.ok()) return std::nullopt;
  auto tree = json::read_strict(*bytes);
  if (!tree.ok() || !tree->is_object()) return std::nullopt;
  const Value* at_value = tree->find("at");
  int64_t at = 0;
  if (at_value == nullptr || !at_value->is_integer() || !at_value->get_i64(at)) return std::nullopt;

  // The sessions with their launches, also those known only by a session marker that names the
  // process, its parent or its grandparent.
  const Value view = collect_machine_sessions(data_dir, scan_agent_processes(), now, clock);
  const Value* sessions = view.is_object() ? view.find("sessions") : nullptr;
  const std::vector<Value> live = sessions != nullptr && sessions->is_array() ? sessions->items() : std::vector<Value>{};
  std::vector<std::string> bound;
  if (auto bindings = load_claude_bindings(data_dir); bindings.ok()) {
    for (const ClaudeBinding& b : *bindings) bound.push_back(b.folder);
  }
  std::map<std::string, std::string> modes;
  for (const Value& row : live) {
    const Value* launch = row.find("launch_id");
    if (launch == nullptr || !launch->is_string()) continue;
    if (auto record = read_launch_record(data_dir, launch->as_string()); record && record->is_object()) {
      if (const Value* mode = record->find("mode"); mode != nullptr && mode->is_string()) {
        modes[launch->as_string()] = mode->as_string();
      }
    }
  }
  // Codex sessions reach the proxy only through the Codex route's folders, while it is on.
  std::vector<std::string> codex;
  if (codex_route_on(data_dir.string())) {
    for (const FolderRoute& route : codex_folder_routes(snapshot)) codex.push_back(route.path);
  }
  std::vector<Value> picked = rotated_token_sessions(live, at, bound, codex, modes);
  if (picked.empty()) {
    if (!view_degraded(view)) (void)platform::remove_file(path);  // else nothing is known of some sessions
    return std::nullopt;
  }
  return Value::object({{"at", Value::signed_integer(at)}, {"sessions", Value::array(std::move(picked))}});
}

// The findings of "session-watch.json", empty when it is unreadable.
std::vector<Value> session_findings(const std::filesystem::path& data_dir) {
  const Value watch = read_session_watch(data_dir);
  if (!watch.is_object()) return {};
  const Value* findings = watch.find("findings");
  if (findings == nullptr || !findings->is_array()) return {};
  return findings->items();
}

// This computer's session pool as the capacity view over the recent session list gives it:
// {"cap","used"}, or null without such a list.
Value pool_part(const std::optional<Value>& view) {
  if (!view || !view->is_object()) return Value::null();
  auto copied = [&](std::string_view key) {
    const Value* v = view->find(key);
    return v != nullptr ? *v : Value::null();
  };
  return Value::object({{"cap", copied("cap")}, {"used", copied("used")}});
}

// The spending questions of "spend.json", brought up to date against the store's groups and
// `now`; none when the file cannot be read.
std::vector<SpendQuestion> spend_questions(const std::filesystem::path& data_dir, const Snapshot& snapshot,
                                           int64_t now) {
  Result<SpendFile> spend = load_spend_file(data_dir);
  if (!spend.ok()) return {};
  std::vector<std::string> pools;
  for (const Project& p : snapshot.projects) pools.push_back(p.pool);
  prune_spend_file(*spend, &pools, now);
  std::vector<SpendQuestion> questions;
  for (const CeilingQuestion& q : spend->questions) {
    SpendQuestion question;
    question.reached_at = q.reached_at;
    question.answered = q.answer.has_value();
    if (q.scope.kind == ChainScope::Kind::project) {
      question.scope = SpendQuestion::Scope::group;
      question.pool = q.scope.name;
    } else if (q.scope.kind == ChainScope::Kind::workflow) {
      question.scope = SpendQuestion::Scope::task;
    }
    questions.push_back(std::move(question));
  }
  return questions;
}

// The open spell of refused board starts with this computer's room beside it ("cap", "used",
// "board_share", "board_used", each null when the capacity view lacks it); none without a spell.
std::optional<Value> dispatch_refusal_record(const std::filesystem::path& data_dir, int64_t now, const Clock& clock) {
  std::optional<Value> record = refusal_status_view(data_dir);
  if (!record || !record->is_object()) return std::nullopt;
  const std::optional<Value> capacity = overflow_capacity(data_dir, now, clock);
  for (const char* key : {"cap", "used", "board_share", "board_used"}) {
    const Value* figure = capacity && capacity->is_object() ? capacity->find(key) : nullptr;
    record->members().push_back({key, figure ? *figure : Value()});
  }
  return record;
}

}  // namespace

std::optional<std::vector<json::Value>> health_findings(const std::filesystem::path& data_dir, int64_t now,
                                                        bool owner_present) {
  if (watchdog_is_off(data_dir)) return std::nullopt;
  const std::optional<Value> record = read_watchdog_settings(data_dir);
  if (!record) return std::nullopt;
  const Value* checked = record->find("checked_at");
  int64_t checked_at = 0;
  if (checked == nullptr || !checked->is_integer() || !checked->get_i64(checked_at)) return std::nullopt;
  if (checked_at < now - 900 || checked_at > now + 60) return std::nullopt;
  std::vector<Value> kept;
  const Value* findings = record->find("findings");
  if (findings == nullptr || !findings->is_array()) return kept;
  for (const Value& f : findings->items()) {
    const Value* code = f.is_object() ? f.find("code") : nullptr;
    if (code != nullptr && code->is_string()) {
      const std::string& c = code->as_string();
      if (c == "duplicate_session" || c == "board_run_gone") continue;
      if (owner_present && (c == "owner_not_answering" || c == "owner_stopped" || c == "owner_down")) continue;
    }
    kept.push_back(f);
  }
  return kept;
}

// The other machines' last reads as the attention list takes them: each machine's record, and
// at the top ("needs_you") the rows of its sessions that need the person.
std::map<std::string, Value> remote_reads_of(const std::filesystem::path& data_dir) {
  std::map<std::string, Value> reads;
  const RemoteUsage usage = read_remote_usage(data_dir);
  auto all = json::read_strict(write_remote_usage(usage));
  const Value* machines = all.ok() ? all->find("machines") : nullptr;
  if (machines == nullptr || !machines->is_object()) return reads;
  for (const json::Member& m : machines->members()) {
    Value read = m.value;
    Value::Items needing;
    if (auto typed = usage.find(m.key); typed != usage.end()) {
      for (const SessionRead* row : needs_you_rows(typed->second)) {
        needing.push_back(Value::object({{"why", Value::string(row->why)},
                                         {"session_id", row->session_id ? Value::string(*row->session_id) : Value()}}));
      }
    }
    read.members().push_back({"needs_you", Value::array(std::move(needing))});
    reads.emplace(m.key, std::move(read));
  }
  return reads;
}

// One entry per machine that refused at least three times in a row: when and how often, and its
// words. One or two refusals are a passing no, not a machine that turns runs away.
std::vector<Value> remote_refusal_entries(const std::filesystem::path& data_dir) {
  std::vector<Value> entries;
  for (const auto& [machine, entry] : remote_refusals_file(data_dir)) {
    if (entry.count < kRefusalsToReport) continue;
    entries.push_back(Value::object({{"machine", Value::string(machine)},
                                     {"since", Value::signed_integer(entry.first)},
                                     {"last_at", Value::signed_integer(entry.last)},
                                     {"count", Value::unsigned_integer(entry.count)},
                                     {"why", Value::string(entry.reason)},
                                     {"refusal", entry.detail ? Value::string(*entry.detail) : Value()},
                                     {"kind", entry.kind ? Value::string(*entry.kind) : Value()}}));
  }
  return entries;
}

Result<AttentionInputs> gather_attention_inputs(const std::filesystem::path& data_dir, AccountStore& store,
                                                RuntimeState* runtime) {
  LW_ASSIGN_OR_RETURN(Snapshot snapshot, snapshot_copy(store));
  AttentionInputs in;
  in.store_snapshot = std::move(snapshot);
  if (runtime) {
    in.sign_in_ended_ids = runtime->seen_credentials()->cached_ended_sign_ins(store);
    in.renewal_refused_ids = runtime->seen_credentials()->renewal_refused_ids();
  } else {
    // Without the service, the sign-ins its renewals recorded as refused in the data folder, as
    // the service itself reads them at its start.
    RenewalContext saved(std::make_shared<SeenCredentials>());
    saved.load_renewal_state(data_dir / kRenewalStateFile);
    in.sign_in_ended_ids = saved.seen()->collect_ended_sign_ins(store);
    in.renewal_refused_ids = saved.seen()->renewal_refused_ids();
  }
  in.now = std::max<int64_t>(store.clock().unix_now_secs(), 0);
  in.spend_questions = spend_questions(data_dir, in.store_snapshot, in.now);
  in.session_findings = session_findings(data_dir);
  in.dispatch_refusal_record = dispatch_refusal_record(data_dir, in.now, store.clock());
  in.keychain_records = read_keychain_too_large(data_dir);
  in.proxy_rotation = proxy_rotation(data_dir, in.store_snapshot, in.now, store.clock());
  in.watchdog_findings = health_findings(data_dir, in.now, runtime != nullptr).value_or(std::vector<Value>{});
  Result<BalancingSettings> loaded = load_balancing_settings(data_dir);
  const BalancingSettings settings = loaded.ok() ? *loaded : BalancingSettings{};
  const int64_t grace = coverage_grace_seconds(settings);
  // The coverage gaps and the limit waits that outlasted the grace, what continuity holds back,
  // then the forecast's notices: groups short of runway, the moves that would even them out, and
  // the feed's loans.
  const CoverageState coverage = read_coverage_report(data_dir);
  in.ready_notices = run_coverage_pass(coverage.gaps, in.now, grace, in.store_snapshot, settings);
  for (Value& notice : limit_wait_notices(data_dir, in.store_snapshot, in.now, grace)) {
    in.ready_notices.push_back(std::move(notice));
  }
  for (Value& notice : continuity_notices(data_dir)) in.ready_notices.push_back(std::move(notice));
  const RemoteUsage remote = read_remote_usage(data_dir);
  const Value forecast = run_forecast(in.store_snapshot, settings, &remote, in.now);
  for (Value& item : group_runway_items(forecast, settings)) in.ready_notices.push_back(std::move(item));
  if (std::optional<Value> skew = subscription_skew_item(forecast)) in.ready_notices.push_back(std::move(*skew));
  for (Value& notice : feed_notice_text(settings, in.store_snapshot, in.now, forecast)) {
    in.ready_notices.push_back(std::move(notice));
  }
  if (runtime && runtime->proxy()) {
    const ProxyHandle& proxy = *runtime->proxy();
    for (Value& notice : unwritten_capability_notices(data_dir, in.store_snapshot, proxy.token(),
                                                      proxy.cells().pool_salts->copy())) {
      in.ready_notices.push_back(std::move(notice));
    }
  }
  in.tool = tool_words_for_folder("lanternwick", data_dir);
  in.local_capacity = overflow_capacity(data_dir, in.now, store.clock());
  in.remote_reads = remote_reads_of(data_dir);
  in.remote_refusals = remote_refusal_entries(data_dir);
  for (const Seat& seat : read_seats(data_dir, kSeatLookback)) in.seat_events.push_back({seat.event, seat.account, seat.at});
  return in;
}

Result<json::Value> health_command(const std::filesystem::path& data_dir, AccountStore& store, RuntimeState* runtime) {
  LW_ASSIGN_OR_RETURN(AttentionInputs inputs, gather_attention_inputs(data_dir, store, runtime));
  return sort_all_objects(build_attention_items(inputs));
}

WatchdogFindings watchdog_findings_state(const std::filesystem::path& data_dir, RuntimeState* runtime, int64_t now) {
  std::optional<WatchdogJob> job = runtime ? runtime->watchdog_job() : std::nullopt;
  if (!job && is_default_data_dir(data_dir.string())) job = watchdog_job_here();
  const bool installed = job && watchdog_job_word(*job) == "installed";
  WatchdogFindings state;
  if (auto findings = health_findings(data_dir, now, runtime != nullptr)) {
    state.form = WatchdogFindings::Form::list;
    state.findings = std::move(*findings);
  } else if (installed && !watchdog_is_off(data_dir)) {
    state.form = WatchdogFindings::Form::unknown;
  }
  return state;
}

namespace {

Value check_entry(std::string_view id, std::string_view area, std::string_view state, uint64_t count,
                  std::optional<std::string_view> tool) {
  return Value::object({{"area", text(area)},
                        {"count", Value::unsigned_integer(count)},
                        {"fix", tool ? Value::object({{"tool", text(*tool)}}) : Value()},
                        {"id", text(id)},
                        {"state", text(state)}});
}

// The check of a nonce memory that refuses every proof, with why and what to do.
Value serve_proofs_check(const NonceMemoryFinding& found) {
  using State = ServeNoncesView::State;
  Value check;
  std::string reason;
  if (found.view.state == State::unlockable || found.view.state == State::held) {
    check = check_entry("serve_proofs", "connection", "fail", 1, std::nullopt);
    const ServeNoncesLockTrouble said = serve_nonces_lock_trouble(found.view, found.lock_file);
    reason = "The memory of the other machines' proofs cannot be locked: " + said.cause +
             ", so every proof is refused. " + said.remedy +
             (found.view.state == State::unlockable ? "; the next proof makes it anew." : ".");
  } else if (found.view.state == State::damaged) {
    check = check_entry("serve_proofs", "connection", "fail", 1, "lanternwick_machines");
    json::find_member(check, "fix")->members().push_back({"command", text(found.reset_command)});
    reason = "The memory of the other machines' proofs cannot be read, so every proof is refused. Its fix sets the "
             "file aside and starts a fresh memory, which refuses every proof for ten minutes so that none the old "
             "one took can be replayed.";
  } else if (found.view.state == State::full) {
    check = check_entry("serve_proofs", "connection", "fail", kServeNonceCapacity, std::nullopt);
    reason = "The memory of the other machines' proofs holds " + std::to_string(kServeNonceCapacity) +
             " of the last ten minutes, as many as it keeps, so every proof is refused until they are ten minutes "
             "old. If it fills again, a machine sends proofs in a flood: remove its line from ~/.ssh/authorized_keys.";
  } else {
    check = check_entry("serve_proofs", "connection", "warn", 1, std::nullopt);
    reason = "A fresh memory of the other machines' proofs refuses every proof for " +
             serve_nonces_minutes_left(found.view.seconds_left) + ", so that none the memory set aside took can be replayed.";
  }
  check.members().push_back({"reason", text(reason)});
  return check;
}

int state_rank(std::string_view state) {
  if (state == "fail") return 3;
  if (state == "warn") return 2;
  if (state == "unknown") return 1;
  return 0;
}

// Whole Unix seconds of a JSON integer that fits a signed 64-bit value.
std::optional<int64_t> whole(const Value* v) {
  int64_t n = 0;
  if (v == nullptr || !v->is_integer() || !v->get_i64(n)) return std::nullopt;
  return n;
}

}  // namespace

json::Value health_summary(const HealthSummaryInputs& in) {
  std::vector<const Value*> items;
  if (in.report.is_object()) {
    if (const Value* listed = in.report.find("items"); listed != nullptr && listed->is_array()) {
      for (const Value& item : listed->items()) items.push_back(&item);
    }
  }
  auto reason_of = [](const Value* item) -> std::string_view {
    if (!item->is_object()) return {};
    const Value* r = item->find("reason");
    return r != nullptr && r->is_string() ? std::string_view(r->as_string()) : std::string_view();
  };
  auto n_of = [&](std::initializer_list<std::string_view> reasons) {
    uint64_t n = 0;
    for (const Value* item : items) {
      const std::string_view r = reason_of(item);
      if (!r.empty() && std::find(reasons.begin(), reasons.end(), r) != reasons.end()) ++n;
    }
    return n;
  };
  auto warn_check = [&](std::string_view id, std::string_view area, uint64_t n, std::string_view tool) {
    return check_entry(id, area, n > 0 ? "warn" : "ok", n, n > 0 ? std::optional(tool) : std::nullopt);
  };

  Value::Items checks;
  checks.push_back(check_entry("owner", "lifecycle", in.owner_present ? "ok" : "warn", in.owner_present ? 0 : 1,
                               in.owner_present ? std::nullopt : std::optional<std::string_view>("lanternwick_app")));
  checks.push_back(warn_check("sign_in", "accounts", n_of({"renewal_refused", "seat_ended", "sign_in"}), "lanternwick_login"));
  // A move that lost its answer needs the person as much as a failing account does.
  checks.push_back(warn_check("accounts", "accounts",
                              n_of({"ceiling_question", "usage_failing", "move_lost", "move_unknown"}),
                              "lanternwick_attention"));
  checks.push_back(warn_check("sessions_stuck", "sessions", n_of({"session_stuck"}), "lanternwick_dispatch_stop"));
  checks.push_back(warn_check("sessions_duplicate", "sessions", n_of({"session_duplicate"}),
                              "lanternwick_session_close_copy"));
  const uint64_t gone = n_of({"session_gone"});
  checks.push_back(check_entry("sessions_gone", "sessions", "ok", gone,
                               gone > 0 ? std::optional<std::string_view>("lanternwick_dispatch_stop") : std::nullopt));
  const uint64_t machines = n_of({"machine_health", "machine_sessions", "machine_unreachable", "machine_refuses_runs"});
  const uint64_t refusing = n_of({"machine_refuses_runs"});
  checks.push_back(check_entry("machines", "connection", refusing > 0 ? "fail" : machines > 0 ? "warn" : "ok", machines,
                               machines > 0 ? std::optional<std::string_view>("lanternwick_machines") : std::nullopt));
  uint64_t coverage = 0;
  bool critical = false;
  for (const Value* item : items) {
    if (reason_of(item) != "no_coverage") continue;
    ++coverage;
    const Value* c = item->find("critical");
    critical = critical || (c != nullptr && c->is_bool() && c->as_bool());
  }
  checks.push_back(check_entry("coverage", "accounts", coverage == 0 ? "ok" : critical ? "fail" : "warn", coverage,
                               coverage > 0 ? std::optional<std::string_view>("lanternwick_feed") : std::nullopt));

  uint64_t day = 0, week = 0;
  const Value* crashes = in.bugs.is_object() ? in.bugs.find("crashes") : nullptr;
  if (crashes != nullptr && crashes->is_array()) {
    for (const Value& crash : crashes->items()) {
      const std::optional<int64_t> at = crash.is_object() ? whole(crash.find("at")) : std::nullopt;
      if (!at) continue;
      const int64_t age = saturating_sub(in.now, *at);
      if (age < 86401) ++day;
      if (age < 604801) ++week;
    }
  }
  checks.push_back(check_entry("crashes", "crash", day > 0 ? "fail" : week > 0 ? "warn" : "ok", week,
                               week > 0 ? std::optional<std::string_view>("lanternwick_bugs") : std::nullopt));
  const Value* counting = in.bugs.is_object() ? in.bugs.find("counting") : nullptr;
  if (counting != nullptr && counting->is_bool() && counting->as_bool()) {
    const int64_t today = in.now >= 0 ? in.now / 86400 : -((-in.now + 86399) / 86400);
    uint64_t errors = 0;
    const Value* list = in.bugs.find("errors");
    if (list != nullptr && list->is_array()) {
      for (const Value& e : list->items()) {
        if (!e.is_object() || whole(e.find("day")) != today) continue;
        const Value* count = e.find("count");
        uint64_t n = 0;
        if (count == nullptr || !count->is_integer() || !count->get_u64(n)) continue;
        errors = n > UINT64_MAX - errors ? UINT64_MAX : errors + n;
      }
    }
    checks.push_back(check_entry("errors_today", "errors", errors >= 50 ? "warn" : "ok", errors,
                                 errors >= 50 ? std::optional<std::string_view>("lanternwick_bugs") : std::nullopt));
  } else {
    checks.push_back(check_entry("errors_today", "errors", "unknown", 0, std::nullopt));
  }
  if (in.watchdog.form == WatchdogFindings::Form::unknown) {
    checks.push_back(check_entry("watchdog", "lifecycle", "unknown", 0, std::nullopt));
  } else if (in.watchdog.form == WatchdogFindings::Form::list) {
    const auto& found = in.watchdog.findings;
    const bool failing = std::any_of(found.begin(), found.end(), [](const Value& f) {
      const Value* s = f.is_object() ? f.find("severity") : nullptr;
      return s != nullptr && s->is_string() && s->as_string() == "fail";
    });
    checks.push_back(found.empty() ? check_entry("watchdog", "lifecycle", "ok", 0, std::nullopt)
                                   : check_entry("watchdog", "lifecycle", failing ? "fail" : "warn", found.size(),
                                                 "lanternwick_watchdog"));
  }
  if (in.nonce_memory) checks.push_back(serve_proofs_check(*in.nonce_memory));
  int worst = 0;
  for (const Value& c : checks) worst = std::max(worst, state_rank(c.find("state")->as_string()));
  constexpr std::string_view kStates[] = {"ok", "unknown", "warn", "fail"};
  Value summary = Value::object({{"at", Value::signed_integer(in.now)},
                                 {"checks", Value::array(std::move(checks))},
                                 {"product", text(kHealthProduct)},
                                 {"schema", text(kHealthSchema)},
                                 {"state", text(kStates[worst])},
                                 {"version", text(in.version)}});
  if (in.nonce_memory && in.nonce_memory->view.state == ServeNoncesView::State::damaged) {
    summary.members().push_back({"damaged_file", text(in.nonce_memory->file)});
  }
  if (in.nonce_memory && (in.nonce_memory->view.state == ServeNoncesView::State::unlockable ||
                          in.nonce_memory->view.state == ServeNoncesView::State::held)) {
    summary.members().push_back({"lock_file", text(in.nonce_memory->lock_file)});
  }
  return summary;
}

std::string reset_proofs_command(const std::filesystem::path& data_dir) {
  const std::optional<std::filesystem::path> tool = locate_cli_binary();
  return tool_words_for_folder(tool ? utf8_lossy(tool->string()) : "lanternwick", data_dir) + " machines reset-proofs";
}

Result<json::Value> health_answer(const std::filesystem::path& data_dir, AccountStore& store, RuntimeState* runtime) {
  LW_ASSIGN_OR_RETURN(json::Value report, health_command(data_dir, store, runtime));
  const int64_t now = store.clock().unix_now_secs();
  HealthSummaryInputs inputs{.report = std::move(report),
                             .bugs = collect_bug_report(data_dir, std::max<int64_t>(now, 0)),
                             .watchdog = watchdog_findings_state(data_dir, runtime, std::max<int64_t>(now, 0)),
                             .version = kLanternwickVersion,
                             .now = now,
                             .owner_present = runtime != nullptr};
  const ServeNoncesView nonces = serve_nonces_view(data_dir, store.clock(),
                                                   runtime ? runtime->started_steady() : store.clock().steady_now());
  if (nonces.state != ServeNoncesView::State::usable) {
    inputs.nonce_memory = NonceMemoryFinding{.view = nonces,
                                             .file = (data_dir / kServeNoncesFile).string(),
                                             .lock_file = (data_dir / kServeNoncesLock).string()};
    if (nonces.state == ServeNoncesView::State::damaged) inputs.nonce_memory->reset_command = reset_proofs_command(data_dir);
  }
  Value summary = health_summary(inputs);
  const Clock& clock = store.clock();
  summary.members().push_back({"pool", pool_part(overflow_capacity(data_dir, clock.unix_now_secs(), clock))});
  return sort_all_objects(std::move(summary));
}

}  // namespace lanternwick
