// libFuzzer target: the usage and counting files the service reads at start and on its passes. The
// first byte picks the file ("statistics.json", "coverage.json", "limit-evidence.json",
// "tokens-spend.json", "error-counts.json", "analytics-state.json", the bug log "bugs.jsonl"); the
// rest becomes that file in an empty data folder, and its reader reads it as the service does.
// Checks: reading never changes the file, except that damaged statistics, and a damaged analytics
// state at the service's start, are set aside whole under their "damaged" name; what a reader
// takes, its writer writes back to a file that reads to the same value and is written again to
// the same bytes. The bug report gives its newest records of a bug log it only reads; the start
// after an unclean end appends its record to the log, carrying the old lines along byte for byte
// within the newest 200 (a log that is no UTF-8 text starts again from the new record).
// The proxy's journals take one more record over what they hold: "capacity-signals.jsonl",
// "fallback-walks.jsonl" and "tokens-journal.jsonl" keep the newest of the records they could
// read (the walks exactly as they read them), the new one last, within their bounds.
// Also the usage gate's files ("usage-provider-holds.json", "usage-holds.json"), the usage-check
// mode "usage-mode" and the renewal's refused sign-ins "renewal-state.json", as the service loads
// them at its start; an agent home's transcript as the limit evidence looks in it for an answer
// given since a limit; and the balancing journal "balancing.jsonl" and settings "balancing.json"
// as the balance and feed status answers read them.
// Checks: reading never changes these files. A hold loaded is of a known provider (for the
// provider holds), ends after it was recorded and at most seven days later, and a gate that kept
// fewer holds than its file had writes a file that loads the same holds; a provider hold saved
// loads back; the mode is one of its three words; a refused sign-in recorded keeps every one a
// readable file held; an answer written since a limit is always seen; the status answers list at
// most their share of the journal's newest records, each as the journal has it, and every loan
// the settings hold.
#include <algorithm>
#include <vector>

#include "async/http/http_client.h"
#include "base/clock.h"
#include "base/json/json_reader.h"
#include "base/text.h"
#include "base/utf8.h"
#include "bench/fuzz/fuzz_files.h"
#include "core/balancing/balancing_journal.h"
#include "core/balancing/balancing_settings.h"
#include "core/limits/capacity_signals.h"
#include "core/limits/coverage_report.h"
#include "core/limits/fallback_walk_records.h"
#include "core/limits/limit_evidence.h"
#include "core/log/error_counts.h"
#include "core/statistics/analytics_state.h"
#include "core/statistics/statistics_file.h"
#include "core/tokens/day_spend.h"
#include "core/tokens/token_journal.h"
#include "runtime/control/owner_run.h"
#include "runtime/handlers/analytics.h"
#include "runtime/handlers/balance_handlers.h"
#include "runtime/handlers/bug_report.h"
#include "runtime/handlers/feed_status.h"
#include "runtime/monitor/limit_evidence_step.h"
#include "runtime/state/renewal_context.h"
#include "runtime/state/runtime_sets.h"
#include "runtime/state/usage_gate.h"
#include "runtime/state/usage_mode.h"

using namespace lanternwick;
namespace fs = std::filesystem;

namespace {

// 2025-12-29, 07:20 UTC.
constexpr int64_t kNow = 1'767'000'000;

void check_statistics(const fs::path& folder, std::string_view input) {
  const fs::path file = folder / kStatisticsFileName;
  auto parsed = parse_statistics_file(input);
  (void)load_day_spend(folder, kNow);
  fuzz::expect_unchanged(file, input, "the day spend's restore changed the statistics");
  (void)load_statistics(folder, kNow);
  if (!parsed.ok()) {
    // Damaged statistics go aside whole, so that the next save destroys nothing.
    fuzz::expect_unchanged(folder / (std::string(kStatisticsFileName) + ".damaged-" + std::to_string(kNow)), input,
                           "damaged statistics were not set aside as they were");
    if (fs::exists(file)) fuzz::fail("damaged statistics stayed in place");
    return;
  }
  fuzz::expect_unchanged(file, input, "statistics that load were changed");
  const std::string text = statistics_file_text(*parsed);
  auto again = parse_statistics_file(text);
  if (!again.ok() || !(*again == *parsed)) fuzz::fail("written statistics read back otherwise", text);
  if (statistics_file_text(*again) != text) fuzz::fail("writing the statistics again gives other bytes", text);
}

void check_coverage(const fs::path& folder, std::string_view input) {
  const CoverageState read = read_coverage_report(folder);
  fuzz::expect_unchanged(folder / kCoverageFile, input, "reading the coverage report changed it");
  auto parsed = parse_coverage_report(input);
  if (!parsed.ok()) {
    if (!(read == CoverageState{})) fuzz::fail("a coverage report that does not parse reads as gaps");
    return;
  }
  if (!(read == *parsed)) fuzz::fail("the coverage file reads otherwise than its text");
  const std::string text = coverage_report_text(*parsed);
  auto again = parse_coverage_report(text);
  if (!again.ok() || !(*again == *parsed)) fuzz::fail("a written coverage report reads back otherwise", text);
  if (coverage_report_text(*again) != text) fuzz::fail("writing the coverage report again gives other bytes", text);
}

bool same_maps(const EvidenceMaps& a, const EvidenceMaps& b) { return a.limited == b.limited && a.sessions == b.sessions; }

void check_limit_evidence(const fs::path& folder, std::string_view input) {
  const fs::path file = folder / kLimitEvidenceFile;
  LimitEvidence evidence;
  install_limit_evidence(evidence, folder, kNow);
  fuzz::expect_unchanged(file, input, "loading the limit evidence changed it");
  (void)snapshot_limit_evidence(evidence, kNow);
  (void)locked_text_set_a(evidence.limited, kNow);
  const EvidenceMaps installed{evidence.limited.copy(), evidence.sessions.copy()};
  std::optional<EvidenceMaps> parsed = parse_limit_evidence(input);
  if (!parsed) return;
  if (!same_maps(installed, plausible_evidence(*parsed, kNow))) fuzz::fail("the installed evidence is not the file's");
  // Every save writes what is in memory: the file then holds the evidence as loaded, in the
  // writer's own form.
  save_limit_evidence(evidence);
  const std::string text = write_limit_evidence(installed.limited, installed.sessions);
  const std::optional<std::string> saved = fuzz::file_bytes(file);
  if (!saved || *saved != text) fuzz::fail("a save of the evidence as loaded wrote something else", text);
  std::optional<EvidenceMaps> again = parse_limit_evidence(text);
  if (!again || !same_maps(*again, installed)) fuzz::fail("written limit evidence reads back otherwise", text);
  if (!same_maps(plausible_evidence(*again, kNow), installed)) fuzz::fail("plausible evidence loses records", text);
}

void check_token_spend(const fs::path& folder, std::string_view input) {
  const fs::path file = folder / kTokenSpendFileName;
  std::shared_ptr<TokenSpendState> spend = load_day_spend(folder, kNow);
  fuzz::expect_unchanged(file, input, "restoring the day's spend changed its file");
  (void)spend->health(kNow, [] {});
  // An answer's cost saves the day; the saved file restores the same figures.
  if (spend->add_answer_spend("pool-1", kNow, 5, folder)) spend->save();
  if (spend->save_failed()) fuzz::fail("the day's spend could not be saved");
  const std::string saved = spend->file_text();
  std::shared_ptr<TokenSpendState> restored = load_day_spend(folder, kNow);
  if (restored->file_text() != saved) fuzz::fail("the saved day spend restores otherwise", saved);
  if (restored->day_spend("pool-1", kNow) != spend->day_spend("pool-1", kNow)) {
    fuzz::fail("the saved day spend restores another figure", saved);
  }
}

void check_error_counts(const fs::path& folder, std::string_view input) {
  const fs::path file = folder / kErrorCountsFile;
  const ErrorDays days = read_error_counts(file);
  fuzz::expect_unchanged(file, input, "reading the error counts changed them");
  if (days.empty()) return;
  write_error_counts(file, days);
  const std::optional<std::string> text = fuzz::file_bytes(file);
  if (!text) fuzz::fail("written error counts are gone");
  if (read_error_counts(file) != days) fuzz::fail("written error counts read back otherwise", *text);
  write_error_counts(file, days);
  fuzz::expect_unchanged(file, *text, "writing the error counts again gives other bytes");
}

// The client the analytics handle keeps; nothing here sends.
std::shared_ptr<HttpClient> analytics_client() {
  static const std::shared_ptr<HttpClient> client = [] {
    auto made = HttpClient::create();
    if (!made.ok()) fuzz::fail("no HTTP client", made.message());
    return *made;
  }();
  return client;
}

// The service's start: a state that reads is taken as it is; one that cannot be read goes aside
// whole under its "damaged" name, and a fresh state is saved in its place.
void check_analytics_start(const fs::path& folder, std::string_view input, bool readable) {
  const fs::path file = folder / kAnalyticsStateFile;
  const ManualClock clock(kNow);
  if (!make_analytics_handle({"http://127.0.0.1:9", "fuzz-app-key"}, folder, Snapshot{}, analytics_client(), clock)) {
    fuzz::fail("no analytics handle");
  }
  if (readable) {
    fuzz::expect_unchanged(file, input, "the start rewrote an analytics state that reads");
    return;
  }
  fuzz::expect_unchanged(file.string() + ".damaged-" + std::to_string(kNow), input,
                         "an unreadable analytics state was not set aside as it was");
  auto fresh = load_analytics_state(file);
  if (!fresh.ok() || !*fresh) fuzz::fail("no fresh analytics state beside the one set aside");
}

void check_analytics_state(const fs::path& folder, std::string_view input) {
  const fs::path file = folder / kAnalyticsStateFile;
  auto loaded = load_analytics_state(file);
  fuzz::expect_unchanged(file, input, "reading the analytics state changed it");
  check_analytics_start(folder, input, loaded.ok());
  if (!loaded.ok()) return;
  if (!*loaded) fuzz::fail("an analytics state file present reads as none");
  if (!save_analytics_state(file, **loaded).ok()) fuzz::fail("an analytics state read cannot be saved");
  const std::string text = analytics_state_text(**loaded);
  fuzz::expect_unchanged(file, text, "the saved analytics state is not its text");
  auto again = load_analytics_state(file);
  if (!again.ok() || !*again || !(**again == **loaded)) fuzz::fail("a saved analytics state reads back otherwise", text);
  if (analytics_state_text(**again) != text) fuzz::fail("saving the analytics state again gives other bytes", text);
}

// The count of a report's records of one kind, and its newest record's "at".
uint64_t report_total(const json::Value& report, std::string_view key) {
  const json::Value* total = report.find(key);
  uint64_t count = 0;
  if (total == nullptr || !total->get_u64(count)) fuzz::fail("a bug report without its count", key);
  return count;
}

void check_bug_report_counts(const json::Value& report) {
  for (const auto& [list, total] : {std::pair{"crashes", "crashes_total"}, std::pair{"cuts", "cuts_total"}}) {
    const json::Value* records = report.find(list);
    if (records == nullptr || !records->is_array() ||
        records->items().size() != std::min<uint64_t>(report_total(report, total), kBugReportRecords)) {
      fuzz::fail("a bug report lists another number of records than its newest", list);
    }
  }
}

// The bug log's lines as its reader and its writer split it: a carriage return before a line
// feed goes, and a last line without one stays as it is.
std::vector<std::string> bug_log_lines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
  }
  return lines;
}

void check_bug_log(const fs::path& folder, std::string_view input) {
  const fs::path file = folder / "bugs.jsonl";
  constexpr int64_t kBoot = kNow - 3600;
  const json::Value before = collect_bug_report(folder, kNow, kBoot);
  fuzz::expect_unchanged(file, input, "the bug report changed the bug log");
  check_bug_report_counts(before);
  // The previous run ended without its clean mark and its process is gone: a crash since the boot.
  write_owner_run(folder, OwnerRun{4242, kNow - 600, "0.0.1", false, std::nullopt, std::nullopt});
  const PreviousRunFacts facts{.now = kNow, .booted_at = std::nullopt, .probe = [](int32_t) { return platform::ProbeOutcome::absent; }};
  begin_owner_run(folder, 4243, facts);
  const json::Value after = collect_bug_report(folder, kNow, kBoot);
  check_bug_report_counts(after);
  const json::Value* crashes = after.find("crashes");
  const json::Value* kind = crashes->items().empty() ? nullptr : crashes->items().front().find("kind");
  const json::Value* at = crashes->items().empty() ? nullptr : crashes->items().front().find("at");
  int64_t when = 0;
  if (kind == nullptr || !kind->is_string() || kind->as_string() != "owner_crash" || at == nullptr ||
      !at->get_i64(when) || when != kNow) {
    fuzz::fail("the crash just recorded is not the bug report's newest");
  }
  const std::optional<std::string> text = fuzz::file_bytes(file);
  if (!text || !text->ends_with('\n')) fuzz::fail("the bug log does not end its last record");
  const std::string_view added = std::string_view(*text).substr(0, text->size() - 1);
  const std::string record(added.substr(added.rfind('\n') == std::string_view::npos ? 0 : added.rfind('\n') + 1));
  std::vector<std::string> lines = is_valid_utf8(input) ? bug_log_lines(input) : std::vector<std::string>();
  if (lines.size() >= 200) lines.erase(lines.begin(), lines.end() - 199);
  std::string expected;
  for (const std::string& line : lines) expected += line + "\n";
  expected += record + "\n";
  fuzz::expect_unchanged(file, expected, "an appended bug record changed the log's old lines");
  if (lines.size() == bug_log_lines(input).size() &&
      report_total(after, "crashes_total") + report_total(after, "cuts_total") !=
          report_total(before, "crashes_total") + report_total(before, "cuts_total") + 1) {
    fuzz::fail("an appended bug record lost or gained another");
  }
}

// Whether `tail` is the end of `whole`.
template <class T>
bool ends_with(const std::vector<T>& whole, const std::vector<T>& tail) {
  return tail.size() <= whole.size() && std::equal(tail.begin(), tail.end(), whole.end() - static_cast<std::ptrdiff_t>(tail.size()));
}

void check_capacity_signals(const fs::path& folder, std::string_view input) {
  constexpr size_t kMostSignals = 500;
  constexpr size_t kMostBytes = 262'144;
  std::vector<Signal> expected = read_capacity_signals(input);
  fuzz::expect_unchanged(folder / kCapacitySignalsFile, input, "reading the capacity signals changed them");
  const Signal signal{kNow, "refused", "team", "claude", 429, true};
  record_capacity_signal(folder, signal);
  expected.push_back(signal);
  const std::string written = fuzz::file_bytes(folder / kCapacitySignalsFile).value_or("");
  const std::vector<Signal> after = read_capacity_signals(written);
  if (written.size() > kMostBytes || after.size() > kMostSignals || after.empty() || !ends_with(expected, after)) {
    fuzz::fail("a capacity signal recorded lost a newer one or kept an older one", written);
  }
  if (input.size() <= kMostBytes && after.size() < std::min(expected.size(), kMostSignals)) {
    fuzz::fail("a capacity signal recorded dropped more than the oldest", written);
  }
}

void check_fallback_walks(const fs::path& folder, std::string_view input) {
  std::vector<FallbackWalk> expected = read_fallback_walks(folder, kFallbackWalksKept - 1);
  fuzz::expect_unchanged(folder / kFallbackWalksFile, input, "reading the fallback walks changed them");
  const FallbackWalk walk = build_fallback_walk(kNow, "wf_0123456789abcdef", {{"codex", "not-installed"}},
                                                std::pair<std::string, std::string>{"claude-code", "managed"});
  if (!record_fallback_walk(folder, walk).ok()) fuzz::fail("a fallback walk could not be recorded");
  expected.push_back(walk);
  if (read_fallback_walks(folder, kFallbackWalksKept + 1) != expected) {
    fuzz::fail("a recorded fallback walk changed or lost the walks it read");
  }
}

void check_token_journal(const fs::path& folder, std::string_view input) {
  std::vector<std::string> expected;
  if (input.size() <= kTokenJournalMaxBytes) {
    for (const std::string& line : split_text(input, '\n')) {
      if (!line.empty()) expected.push_back(line);
    }
  }
  const TokenJournalEntry entry{kNow, "rule", "no_subscription", "claude-opus-4", "openai/gpt-5", "team"};
  const AnswerCost cost{1200, true};
  append_token_journal(folder, entry, cost, 42);
  expected.push_back(token_journal_line(entry, cost, 42));
  const std::string written = fuzz::file_bytes(folder / kTokenJournalFileName).value_or("");
  if (written.empty() || written.back() != '\n' || written.size() > kTokenJournalMaxBytes) {
    fuzz::fail("the token journal was left unended or past its bound");
  }
  const std::vector<std::string> after = split_text(written.substr(0, written.size() - 1), '\n');
  if (after.size() > kTokenJournalMaxLines || !ends_with(expected, after)) {
    fuzz::fail("an appended token journal line lost a newer one or changed a line", written);
  }
}

// ---- The usage gate, the usage mode, the renewal and the balancing answers ----

// A hold as loading keeps it: ending after it was recorded, at most seven days later.
bool kept_hold(int64_t until, int64_t recorded_at) { return until > recorded_at && until - recorded_at <= kLongestHold; }

void check_provider_holds(const fs::path& folder, std::string_view input) {
  const fs::path file = folder / kUsageProviderHoldsFile;
  EventLog log(system_clock());
  UsageBudget budget(&log);
  budget.load_provider_holds(file, kNow);
  fuzz::expect_unchanged(file, input, "loading the provider holds changed them");
  for (const auto& [provider, hold] : budget.provider_holds()) {
    if ((provider != "claude" && provider != "codex") || !kept_hold(hold.until, hold.recorded_at)) {
      fuzz::fail("a provider hold loaded that loading never keeps", provider);
    }
  }
  // A check looks first (a hold recorded ahead of now starts again now); its rate limit is held
  // and saved, and the saved file loads the same holds.
  (void)budget.lookup("codex", kNow);
  budget.hold_provider("codex", kNow, true, 600);
  UsageBudget again(&log);
  again.load_provider_holds(file, kNow);
  if (!again.lookup("codex", kNow)) fuzz::fail("a provider hold saved does not load back");
  // A hold kept at load only because the file's end was still to come is saved with its cut end,
  // which has passed: the next load drops it, as it drops any ended hold.
  auto still_of_use = budget.provider_holds();
  std::erase_if(still_of_use, [](const auto& entry) {
    return !(entry.second.until > kNow || entry.second.recorded_at > kNow + 60);
  });
  if (again.provider_holds() != still_of_use) fuzz::fail("saved provider holds load back otherwise");
}

void check_account_holds(const fs::path& folder, std::string_view input) {
  const fs::path file = folder / kUsageHoldsFile;
  EventLog log(system_clock());
  const std::shared_ptr<UsageGate> gate = load_usage_holds(file, kNow, &log);
  const std::map<std::string, Hold> holds = gate->holds();
  for (const auto& [account, hold] : holds) {
    if (!kept_hold(hold.not_before, hold.recorded_at)) fuzz::fail("an account hold loaded that loading never keeps", account);
  }
  if (fuzz::file_bytes(file) != std::optional<std::string>(input)) {
    // A gate rewrites its file only to drop holds it did not keep: what it wrote loads the same.
    if (load_usage_holds(file, kNow, &log)->holds() != holds) fuzz::fail("rewritten account holds load otherwise");
  }
}

void check_usage_mode(const fs::path& folder, std::string_view input) {
  const UsageMode mode = load_usage_mode(folder);
  fuzz::expect_unchanged(folder / "usage-mode", input, "reading the usage mode changed it");
  if (mode != UsageMode::smart && input.find(mode == UsageMode::timer ? "timer" : "demand") == std::string_view::npos) {
    fuzz::fail("a usage mode its file does not name");
  }
}

void check_renewal_state(const fs::path& folder, std::string_view input) {
  const fs::path file = folder / kRenewalStateFile;
  RenewalContext renewal(std::make_shared<SeenCredentials>());
  renewal.load_renewal_state(file);
  fuzz::expect_unchanged(file, input, "loading the renewal state changed it");
  renewal.record_refused_refresh("acct-fuzz", "refused-refresh-token");
  auto before = json::read_strict(input);
  auto after = json::read_strict(fuzz::file_bytes(file).value_or(""));
  if (!after.ok() || !after->is_object()) fuzz::fail("a refused sign-in recorded leaves no readable state");
  const json::Value* added = after->find("acct-fuzz");
  if (added == nullptr || !added->is_string() || added->as_string() != token_fingerprint("refused-refresh-token")) {
    fuzz::fail("a refused sign-in recorded is not in the state");
  }
  if (!before.ok() || !before->is_object() || input.size() > kRenewalStateLimit) return;
  for (const json::Member& m : before->members()) {
    if (!m.value.is_string()) return;  // a state with another kind of entry is no state
  }
  for (const json::Member& m : before->members()) {
    if (m.key == "acct-fuzz") continue;
    const json::Value* kept = after->find(m.key);
    if (kept == nullptr || !kept->is_string()) fuzz::fail("recording a refused sign-in lost another", m.key);
  }
}

constexpr char kHomeAccount[] = "00000000-0000-4000-8000-000000000001";

void check_agent_home_answer(const fs::path& folder, std::string_view input) {
  const fs::path file = folder / "homes" / kHomeAccount / "projects" / "-work-project" / "s-1.jsonl";
  (void)home_shows_answer(folder, kHomeAccount, kNow - 1000, kNow);
  fuzz::expect_unchanged(file, input, "looking for an answer changed the transcript");
  // The agent answered at `now`, after the limit 1000 s before.
  fuzz::put_file(file, std::string(input) +
                           "\n{\"type\":\"assistant\",\"timestamp\":\"2025-12-29T09:20:00Z\",\"message\":{}}\n");
  if (!home_shows_answer(folder, kHomeAccount, kNow - 1000, kNow)) fuzz::fail("an answer written since a limit was not seen");
}

// The records of `answer`'s "recent": at most `most`, each one of the journal's lines as it reads.
void check_recent(const json::Value& answer, const std::vector<std::string>& lines, size_t most) {
  const json::Value* recent = answer.find("recent");
  if (recent == nullptr || !recent->is_array() || recent->items().size() > most) fuzz::fail("a status lists too many records");
  for (const json::Value& record : recent->items()) {
    const std::string text = json::write_value(record);
    if (std::none_of(lines.begin(), lines.end(), [&](const std::string& line) {
          auto read = json::read_strict(line);
          return read.ok() && json::write_value(*read) == text;
        })) {
      fuzz::fail("a status lists a record the journal does not hold", text);
    }
  }
}

void check_balancing_journal(const fs::path& folder, std::string_view input) {
  const std::vector<std::string> lines = read_balancing_journal(folder);
  check_recent(balance_status_answer(Snapshot{}, folder, BalancingSettings{}, std::nullopt), lines, 20);
  check_recent(run_feed_status(folder, Snapshot{}, BalancingSettings{}, std::nullopt, kNow), lines, 20);
  fuzz::expect_unchanged(folder / "balancing.jsonl", input, "the status answers changed the balancing journal");
}

void check_balancing_answers(const fs::path& folder, std::string_view input) {
  Result<BalancingSettings> settings = load_balancing_settings(folder);
  fuzz::expect_unchanged(folder / "balancing.json", input, "reading the balancing settings changed them");
  if (!settings.ok()) return;
  size_t loans = 0, fed = 0;
  for (const Lend& loan : settings->lent) (loan.feed ? fed : loans) += 1;
  const json::Value balance = balance_status_answer(Snapshot{}, folder, *settings, std::nullopt);
  const json::Value feed = run_feed_status(folder, Snapshot{}, *settings, std::nullopt, kNow);
  if (balance.find("lent")->items().size() != loans || feed.find("moved")->items().size() != fed) {
    fuzz::fail("a status answer lists other loans than the settings hold");
  }
  (void)machine_feed_status(settings->machine_feed, kNow);
  (void)plan_balance_returns(Snapshot{}, *settings);
}

const std::vector<fuzz::FileCheck>& usage_files() {
  static const std::vector<fuzz::FileCheck> files = {
      {kStatisticsFileName, check_statistics},     {kCoverageFile, check_coverage},
      {kLimitEvidenceFile, check_limit_evidence},  {kTokenSpendFileName, check_token_spend},
      {kErrorCountsFile, check_error_counts},      {kAnalyticsStateFile, check_analytics_state},
      {"bugs.jsonl", check_bug_log},
      {kCapacitySignalsFile, check_capacity_signals},
      {kFallbackWalksFile, check_fallback_walks},
      {kTokenJournalFileName, check_token_journal},
      // The usage gate, the usage mode, the renewal and the balancing answers.
      {kUsageProviderHoldsFile, check_provider_holds},
      {kUsageHoldsFile, check_account_holds},
      {"usage-mode", check_usage_mode},
      {kRenewalStateFile, check_renewal_state},
      {std::string("homes/") + kHomeAccount + "/projects/-work-project/s-1.jsonl", check_agent_home_answer},
      {"balancing.jsonl", check_balancing_journal},
      {"balancing.json", check_balancing_answers},
  };
  return files;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::check_picked_file(usage_files(), data, size);
  return 0;
}
