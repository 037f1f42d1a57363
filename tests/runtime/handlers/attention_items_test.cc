#include "runtime/handlers/attention_items.h"

#include <gtest/gtest.h>

#include <limits>

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "runtime/handlers/health_report.h"
#include "tests/support/store_fixture.h"
#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

using json::Value;
using testing::account;
using testing::id;

constexpr int64_t kNow = 1'700'000'000;

Value parse(const std::string& text) { return json::read_strict(text).value(); }

std::vector<std::string> reasons(const Value& list) {
  std::vector<std::string> out;
  for (const Value& item : list.find("items")->items()) out.push_back(item.find("reason")->as_string());
  return out;
}

const Value& item_of(const Value& list, std::string_view reason) {
  for (const Value& item : list.find("items")->items()) {
    if (item.find("reason")->as_string() == reason) return item;
  }
  static const Value none;
  ADD_FAILURE() << "no " << reason;
  return none;
}

std::string member(const Value& v, std::string_view key) {
  const Value* found = v.find(key);
  return found ? json::write_value(*found) : "absent";
}

// Inputs that give every kind of item once.
AttentionInputs every_kind() {
  AttentionInputs in;
  in.now = kNow;
  Snapshot& s = in.store_snapshot;
  s.organizations.push_back({.id = "org1", .name = "Org"});
  for (int n = 1; n <= 5; ++n) s.accounts.push_back(account(n));
  s.memberships[id(1)] = "org1";
  s.accounts[3].pool = "machine_m1";
  s.elsewhere[id(4)] = kNow - 50;
  s.accounts[4].kind = AccountKind::api_key;
  s.accounts[4].usage_health = UsageHealth{.status = "failed", .checked_at = kNow - 10};
  Project tokens = testing::group("tokens", "/t");
  tokens.name = "Pay per token";
  tokens.tokens = true;
  s.projects.push_back(tokens);
  s.machines.push_back({.pool = "machine_m1", .name = "m1"});
  s.machines.push_back({.pool = "machine_m2", .name = "m2"});
  in.sign_in_ended_ids = {id(1), id(2), id(3)};
  in.renewal_refused_ids = {id(2)};
  in.seat_events = {{"granted", id(4), kNow - 300}, {"unknown", id(4), kNow - 200}, {"granted", id(9), kNow - 100}};
  in.spend_questions = {{.scope = SpendQuestion::Scope::group, .pool = "default", .reached_at = kNow - 5},
                        {.scope = SpendQuestion::Scope::task, .reached_at = kNow - 4, .answered = true}};
  in.session_findings = {
      parse(R"({"kind":"stuck","folder":"/w/app/","launch_id":"L","dispatch":true})"),
      parse(R"({"kind":"duplicate","session_id":"s2","pids":[1,2]})"),
      parse(R"({"kind":"gone","folder":"/","session_id":"s3","dispatch":true,"launch_id":"G"})"),
      parse(R"({"kind":"gone","folder":"/w/c/.","session_id":"S","continuable":true})"),
      parse(R"({"kind":"gone","session_id":"s5"})"),
      parse(R"({"kind":7})"),
  };
  in.remote_reads["m1"] = parse(R"({"as_of":)" + std::to_string(kNow - 30) +
                                R"(,"failures":2,"health":{"checks":{"owner":"down","proxy":"slow","usage":"fail"}},)"
                                R"("needs_you":[{"why":"stuck","session_id":"r1"},{"why":"duplicate","session_id":null}],)"
                                R"("accounts":[{"id":")" + id(4) + R"(","usage_status":"rejected"}]})");
  in.remote_reads["m2"] = parse(R"({"failures":3,"reason":"timeout"})");
  in.remote_reads["m3"] =
      parse(R"({"as_of":)" + std::to_string(kNow - 100) + R"(,"failures":0,"pool":{"cap":10,"used":4}})");
  in.remote_reads["m4"] = parse(R"({"as_of":)" + std::to_string(kNow - 10) + R"(,"pool":{"used":1}})");
  in.remote_reads["m5"] = parse(R"({"as_of":)" + std::to_string(kNow - 181) + R"(,"pool":{"cap":9,"used":0}})");
  for (const char* reason : {"feed_moved", "subscription_skew", "runway_short", "limit_no_room", "no_coverage"}) {
    in.ready_notices.push_back(parse(std::string(R"({"reason":")") + reason + R"("})"));
  }
  in.proxy_rotation = parse(R"({"at":5,"sessions":[{"pid":9}]})");
  in.dispatch_refusal_record = parse(R"({"since":3,"count":2,"newest_group":"g"})");
  in.local_capacity = parse(R"({"cap":2,"used":2})");
  in.remote_refusals = {parse(R"({"machine":"m1","count":3,"since":1})")};
  in.keychain_records = {{.item = "ordinary", .during = "switch", .at = 77}};
  in.watchdog_findings = {parse(R"({"code":"owner_down","severity":"warn"})"),
                          parse(R"({"code":"act_unfinished","severity":"fail","first_seen":8})"),
                          parse(R"({"code":"something_else"})")};
  return in;
}

TEST(AttentionItems, EveryKindOnceInTheKindOrder) {
  const Value list = build_attention_items(every_kind());
  std::vector<std::string> expected(kAttentionKindOrder.begin(), kAttentionKindOrder.end());
  expected.insert(expected.begin() + 1, "watchdog");  // two findings of the watchdog
  EXPECT_EQ(reasons(list), expected);
  EXPECT_EQ(member(list, "count"), std::to_string(expected.size()));
  // The failing finding first among the watchdog's.
  EXPECT_EQ(member(list.find("items")->items()[0], "code"), R"("act_unfinished")");
  EXPECT_EQ(member(list.find("items")->items()[0], "since"), "8");

  const Value& stuck = item_of(list, "session_stuck");
  EXPECT_EQ(member(stuck, "label"), R"("app")");
  EXPECT_EQ(member(*stuck.find("action"), "command"), R"("lanternwick dispatch stop --launch-id L")");
  const Value& gone = item_of(list, "session_gone");
  EXPECT_EQ(member(gone, "label"), R"("s3")");
  EXPECT_EQ(member(*gone.find("action"), "command"), R"("lanternwick dispatch stop --launch-id G --if-gone")");
  EXPECT_EQ(member(*gone.find("action"), "if_gone"), "true");
  const Value& continuable = item_of(list, "session_continuable");
  EXPECT_EQ(member(continuable, "label"), R"("c")");
  EXPECT_EQ(member(*continuable.find("action"), "command"), R"("lanternwick sessions continue S")");
  EXPECT_EQ(member(item_of(list, "session_duplicate"), "pids"), "[1,2]");
  {
    // Ids read from other programs' files stand as one shell word in the commands to paste.
    AttentionInputs odd;
    odd.session_findings = {
        parse(R"j({"kind":"gone","session_id":"S; rm -r ~","continuable":true})j"),
        parse(R"j({"kind":"gone","dispatch":true,"launch_id":"G $(x)"})j"),
        parse(R"j({"kind":"stuck","dispatch":true,"launch_id":"it's"})j"),
    };
    const Value quoted = build_attention_items(odd);
    EXPECT_EQ(member(*item_of(quoted, "session_continuable").find("action"), "command"),
              R"j("lanternwick sessions continue 'S; rm -r ~'")j");
    EXPECT_EQ(member(*item_of(quoted, "session_gone").find("action"), "command"),
              R"j("lanternwick dispatch stop --launch-id 'G $(x)' --if-gone")j");
    EXPECT_EQ(member(*item_of(quoted, "session_stuck").find("action"), "command"),
              R"j("lanternwick dispatch stop --launch-id 'it'\\''s'")j");
  }

  EXPECT_EQ(member(item_of(list, "move_unknown"), "since"), std::to_string(kNow - 200));
  EXPECT_EQ(member(item_of(list, "refused_there"), "since"), std::to_string(kNow - 30));
  EXPECT_EQ(member(*item_of(list, "key_outside_tokens").find("action"), "pool"), R"("Pay per token")");
  EXPECT_EQ(member(item_of(list, "usage_failing"), "since"), std::to_string(1'600'000'005));
  EXPECT_EQ(member(item_of(list, "ceiling_question"), "pool"), R"("default")");
  EXPECT_EQ(member(item_of(list, "machine_health"), "checks"), R"(["owner","usage"])");
  EXPECT_EQ(member(item_of(list, "machine_sessions"), "kinds"), R"(["duplicate","stuck"])");
  EXPECT_EQ(member(item_of(list, "machine_sessions"), "session_ids"), R"(["r1"])");
  EXPECT_EQ(member(item_of(list, "machine_unreachable"), "code"), R"("timeout")");
  const Value& room = item_of(list, "pool_full_room_elsewhere");
  EXPECT_EQ(member(room, "machines"), R"([{"machine":"m4","cap":null,"used":1,"free":null,"as_of":)" +
                                          std::to_string(kNow - 10) + R"(},{"machine":"m3","cap":10,"used":4,)"
                                          R"("free":6,"as_of":)" + std::to_string(kNow - 100) + "}]");
  EXPECT_EQ(member(item_of(list, "token_rotated"), "count"), "1");
  EXPECT_EQ(member(item_of(list, "dispatch_refused"), "group"), R"("g")");
  EXPECT_EQ(member(item_of(list, "keychain_too_large"), "provider"), R"("claude")");
}

TEST(AttentionItems, AccountBranchesTakeOnlyWhatTheirStateAsksFor) {
  struct Case {
    const char* name;
    void (*change)(AttentionInputs&);
    std::vector<std::string> reasons;
  } cases[] = {
      {"a newer granted event hides an older unknown",
       [](AttentionInputs& in) {
         in.store_snapshot.elsewhere[id(1)] = 1;
         in.seat_events = {{"unknown", id(1), 10}, {"other", id(1), 15}, {"granted", id(1), 20}};
       },
       {}},
      {"an ended sign-in gives only its sign-in item",
       [](AttentionInputs& in) {
         in.sign_in_ended_ids = {id(1)};
         in.store_snapshot.accounts[0].usage_health = UsageHealth{.status = "failed", .checked_at = kNow};
       },
       {"sign_in"}},
      {"disabled", [](AttentionInputs& in) {
         in.store_snapshot.accounts[0].enabled = false;
         in.store_snapshot.accounts[0].usage_health = UsageHealth{.status = "failed", .checked_at = kNow};
       },
       {}},
      {"failing for exactly an hour", [](AttentionInputs& in) {
         in.now = in.store_snapshot.accounts[0].created_at + 3600;
         in.store_snapshot.accounts[0].usage_health = UsageHealth{.status = "failed", .checked_at = in.now};
       },
       {}},
      {"failing for an hour and a second", [](AttentionInputs& in) {
         in.now = in.store_snapshot.accounts[0].created_at + 3601;
         in.store_snapshot.accounts[0].usage_health = UsageHealth{.status = "failed", .checked_at = in.now};
       },
       {"usage_failing"}},
      {"created at the far past", [](AttentionInputs& in) {
         in.store_snapshot.accounts[0].created_at = std::numeric_limits<int64_t>::min();
         in.store_snapshot.accounts[0].usage_health = UsageHealth{.status = "failed", .checked_at = in.now};
       },
       {"usage_failing"}},
      {"checked at the base time", [](AttentionInputs& in) {
         in.store_snapshot.accounts[0].usage = Usage{.observed_at = 100};
         in.store_snapshot.accounts[0].usage_health = UsageHealth{.status = "failed", .checked_at = 100};
       },
       {}},
      {"a key already in the pay-per-token group", [](AttentionInputs& in) {
         in.store_snapshot.accounts[0].kind = AccountKind::api_key;
         in.store_snapshot.accounts[0].pool = "tokens";
       },
       {}},
      {"a Codex key outside it", [](AttentionInputs& in) {
         in.store_snapshot.accounts[0].kind = AccountKind::api_key;
         in.store_snapshot.accounts[0].provider = Provider::codex;
       },
       {}},
  };
  for (const Case& c : cases) {
    AttentionInputs in;
    in.now = kNow;
    in.store_snapshot.accounts.push_back(account(1));
    Project tokens = testing::group("tokens", "/t");
    tokens.tokens = true;
    in.store_snapshot.projects.push_back(tokens);
    c.change(in);
    EXPECT_EQ(reasons(build_attention_items(in)), c.reasons) << c.name;
  }
}

TEST(AttentionItems, EqualKindsSortByTheBytesOfTheirLabelThenTheWalk) {
  AttentionInputs in;
  for (const char* label : {"alpha", "abc", "Zed", "ab", "ab"}) {
    in.ready_notices.push_back(parse(std::string(R"({"reason":"runway_short","label":")") + label + R"("})"));
  }
  in.ready_notices[3] = parse(R"({"reason":"runway_short","label":"ab","n":1})");
  in.ready_notices.push_back(parse(R"({"reason":"continuity_held"})"));
  in.ready_notices.push_back(parse(R"({"reason":"feed_moved"})"));
  in.ready_notices.push_back(parse("[1]"));
  const Value list = build_attention_items(in);
  std::string labels;
  for (const Value& item : list.find("items")->items()) {
    labels += (item.is_object() ? member(item, "label") + member(item, "n") : json::write_value(item)) + " ";
  }
  EXPECT_EQ(labels, R"([1] "Zed"absent "ab"1 "ab"absent "abc"absent "alpha"absent absentabsent absentabsent )");
  EXPECT_EQ(reasons(build_attention_items({})), std::vector<std::string>{});
  EXPECT_EQ(json::write_value(build_attention_items({})), R"({"count":0,"items":[]})");
}

// A machine's read counts for room only when it is from the last 180 s; its time may be any
// 64-bit number.
TEST(AttentionItems, RoomElsewhereTakesOnlyReadsOfTheLastThreeMinutes) {
  AttentionInputs in;
  in.now = kNow;
  in.local_capacity = parse(R"({"cap":1,"used":1})");
  for (const auto& [name, as_of] : {std::pair<std::string, std::string>{"future", std::to_string(kNow + 1)},
                                    {"far_future", "9223372036854775807"},
                                    {"far_past", "-9223372036854775808"},
                                    {"old", std::to_string(kNow - 181)},
                                    {"fresh", std::to_string(kNow - 180)}}) {
    in.remote_reads[name] = parse(R"({"as_of":)" + as_of + R"(,"pool":{"cap":5,"used":1}})");
  }
  EXPECT_EQ(member(item_of(build_attention_items(in), "pool_full_room_elsewhere"), "machines"),
            R"([{"machine":"fresh","cap":5,"used":1,"free":4,"as_of":)" + std::to_string(kNow - 180) + "}]");
}

// Every command an item offers to paste names the data folder when it is not the default one.
TEST(AttentionItems, TheCommandsToPasteNameTheDataFolder) {
  AttentionInputs in;
  in.tool = "lanternwick --data-dir /d";
  in.proxy_rotation = parse(R"({"at":5,"sessions":[]})");
  in.session_findings = {parse(R"({"kind":"gone","session_id":"S","continuable":true})")};
  const Value list = build_attention_items(in);
  EXPECT_EQ(member(*item_of(list, "token_rotated").find("action"), "command"),
            R"("lanternwick --data-dir /d sessions restart plan")");
  EXPECT_EQ(member(*item_of(list, "session_continuable").find("action"), "command"),
            R"("lanternwick --data-dir /d sessions continue S")");
  in.tool = "lanternwick";
  EXPECT_EQ(member(*item_of(build_attention_items(in), "token_rotated").find("action"), "command"),
            R"("lanternwick sessions restart plan")");
}

Value report_of(std::initializer_list<const char*> reasons_in) {
  Value::Items items;
  for (const char* r : reasons_in) items.push_back(Value::object({{"reason", Value::string(r)}}));
  return Value::object({{"items", Value::array(std::move(items))}});
}

std::string checks_of(const Value& summary) {
  std::string out;
  for (const Value& c : summary.find("checks")->items()) {
    out += c.find("id")->as_string() + "=" + c.find("state")->as_string() + "/" + member(c, "count");
    if (const Value* fix = c.find("fix"); fix->is_object()) out += "/" + fix->find("tool")->as_string();
    out += " ";
  }
  return out + "-> " + summary.find("state")->as_string();
}

TEST(HealthSummary, ChecksCountTheirItemsInTheTablesOrder) {
  HealthSummaryInputs in{.report = report_of({"move_unknown", "usage_failing", "move_lost", "session_gone",
                                              "session_gone", "machine_refuses_runs", "session_duplicate"}),
                         .version = "1.0",
                         .now = kNow,
                         .owner_present = true};
  EXPECT_EQ(checks_of(health_summary(in)),
            "owner=ok/0 sign_in=ok/0 accounts=warn/3/lanternwick_attention sessions_stuck=ok/0 "
            "sessions_duplicate=warn/1/lanternwick_session_close_copy sessions_gone=ok/2/lanternwick_dispatch_stop "
            "machines=fail/1/lanternwick_machines coverage=ok/0 crashes=ok/0 errors_today=unknown/0 -> fail");

  in.report = parse(R"({"items":[{"reason":"no_coverage","critical":"true"},{"reason":"no_coverage"}]})");
  in.owner_present = false;
  // A crash stamped at the far past is older than a week, not one of today.
  in.bugs = parse(R"({"crashes":[{"at":)" + std::to_string(kNow - 86401) + R"(},{"at":)" +
                  std::to_string(kNow - 604801) + R"(},{"at":-9223372036854775808}],"counting":true,"errors":[{"day":)" +
                  std::to_string(kNow / 86400) + R"(,"count":49},{"day":0,"count":9}]})");
  in.watchdog = {.form = WatchdogFindings::Form::list,
                 .findings = {parse(R"({"severity":"warn"})"), parse(R"({"severity":"fail"})")}};
  EXPECT_EQ(checks_of(health_summary(in)),
            "owner=warn/1/lanternwick_app sign_in=ok/0 accounts=ok/0 sessions_stuck=ok/0 sessions_duplicate=ok/0 "
            "sessions_gone=ok/0 machines=ok/0 coverage=warn/2/lanternwick_feed crashes=warn/1/lanternwick_bugs "
            "errors_today=ok/49 watchdog=fail/2/lanternwick_watchdog -> fail");

  in.report = parse(R"({"items":[{"reason":"no_coverage","critical":true}]})");
  in.bugs = parse(R"({"crashes":[{"at":)" + std::to_string(kNow - 86400) + R"(}],"counting":true,"errors":[{"day":)" +
                  std::to_string(kNow / 86400) + R"(,"count":50}]})");
  in.watchdog = {.form = WatchdogFindings::Form::unknown};
  EXPECT_EQ(checks_of(health_summary(in)),
            "owner=warn/1/lanternwick_app sign_in=ok/0 accounts=ok/0 sessions_stuck=ok/0 sessions_duplicate=ok/0 "
            "sessions_gone=ok/0 machines=ok/0 coverage=fail/1/lanternwick_feed crashes=fail/1/lanternwick_bugs "
            "errors_today=warn/50/lanternwick_bugs watchdog=unknown/0 -> fail");

  // A count past the largest signed number still counts, and counts add up to the largest one at most.
  const std::string today = std::to_string(kNow / 86400);
  for (const auto& [errors, said] :
       {std::pair<std::string, std::string>{R"({"day":)" + today + R"(,"count":9223372036854775808})",
                                            "errors_today=warn/9223372036854775808/lanternwick_bugs"},
        {R"({"day":)" + today + R"(,"count":18446744073709551615},{"day":)" + today + R"(,"count":2})",
         "errors_today=warn/18446744073709551615/lanternwick_bugs"},
        {R"({"day":)" + today + R"(,"count":-1})", "errors_today=ok/0"}}) {
    in.bugs = parse(R"({"counting":true,"errors":[)" + errors + "]}");
    EXPECT_NE(checks_of(health_summary(in)).find(said), std::string::npos) << errors;
  }
}

// A nonce memory that refuses every proof ends the checks: failing while its lock cannot be had
// (naming the lock file, the holder or the folder that forbids it), damaged (with the command that
// sets it aside) or full, warning while a fresh one waits out its ten minutes; each says why.
TEST(HealthSummary, ANonceMemoryThatRefusesEveryProofIsTheLastCheckAndSaysWhy) {
  using State = ServeNoncesView::State;
  const struct {
    ServeNoncesView view;
    const char* check;
    const char* reason_part;
  } cases[] = {
      {{.state = State::held, .holders = {{4242, "flock"}}},
       "serve_proofs=fail/1 -> fail",
       "cannot be locked: /d/serve-nonces.lock has been locked by process 4242 (flock) for more than 5 seconds, so "
       "every proof is refused. End that process."},
      {{.state = State::held},
       "serve_proofs=fail/1 -> fail",
       "locked by another process for more than 5 seconds, so every proof is refused. End the process that holds it."},
      {{.state = State::unlockable, .lock_error = "Permission denied", .folder_closed = true},
       "serve_proofs=fail/1 -> fail",
       "cannot be locked: /d/serve-nonces.lock cannot be made, as this user may not make files in /d (Permission "
       "denied), so every proof is refused. Let this user make files in /d; the next proof makes it anew."},
      {{State::damaged}, "serve_proofs=fail/1/lanternwick_machines -> fail", "cannot be read"},
      {{State::full}, "serve_proofs=fail/16384 -> fail", "holds 16384 of the last ten minutes"},
      {{State::fresh, 601}, "serve_proofs=warn/1 -> warn", "refuses every proof for 10 more minutes"},
      {{State::fresh, 20}, "serve_proofs=warn/1 -> warn", "refuses every proof for 1 more minute,"},
  };
  for (const auto& c : cases) {
    HealthSummaryInputs in{.report = report_of({}), .version = "1.0", .now = kNow, .owner_present = true};
    in.nonce_memory = NonceMemoryFinding{
        .view = c.view, .file = "/d/serve-nonces.json", .lock_file = "/d/serve-nonces.lock", .reset_command = "lw reset"};
    const Value summary = health_summary(in);
    const std::string checks = checks_of(summary);
    EXPECT_EQ(checks.substr(checks.find("serve_proofs")), c.check);
    const Value& check = summary.find("checks")->items().back();
    EXPECT_NE(check.find("reason")->as_string().find(c.reason_part), std::string::npos) << member(check, "reason");
    const bool damaged = c.view.state == State::damaged;
    EXPECT_EQ(member(check, "fix"), damaged ? R"({"tool":"lanternwick_machines","command":"lw reset"})" : "null");
    EXPECT_EQ(member(summary, "damaged_file"), damaged ? R"("/d/serve-nonces.json")" : "absent");
    const bool locked = c.view.state == State::held || c.view.state == State::unlockable;
    EXPECT_EQ(member(summary, "lock_file"), locked ? R"("/d/serve-nonces.lock")" : "absent");
  }
}

TEST(HealthFindings, FreshFindingsWithoutTheSessionWatchsAndTheOwnersWhileItRuns) {
  testing::TempDir dir;
  auto record = [&](int64_t checked_at) {
    dir.write("watchdog.json", R"({"version":1,"checked_at":)" + std::to_string(checked_at) +
                                   R"(,"findings":[{"code":"owner_down"},{"code":"board_run_gone"},)"
                                   R"({"code":"duplicate_session"},{"code":"act_unfinished"},{"note":1}]})");
  };
  auto codes = [&](bool owner_present) {
    auto found = health_findings(dir.path(), kNow, owner_present);
    if (!found) return std::string("none");
    std::string out;
    for (const Value& f : *found) out += member(f, "code") + " ";
    return out;
  };
  record(kNow - 900);
  EXPECT_EQ(codes(false), R"("owner_down" "act_unfinished" absent )");
  EXPECT_EQ(codes(true), R"("act_unfinished" absent )");
  record(kNow + 60);
  EXPECT_EQ(codes(true), R"("act_unfinished" absent )");
  record(kNow - 901);
  EXPECT_EQ(codes(true), "none");
  record(kNow + 61);
  EXPECT_EQ(codes(true), "none");
  for (int64_t far : {INT64_MIN, INT64_MAX}) {
    record(far);
    EXPECT_EQ(codes(true), "none") << far;
  }
  dir.write("watchdog", " off\n");
  record(kNow);
  EXPECT_EQ(codes(true), "none");
}

}  // namespace
}  // namespace lanternwick
