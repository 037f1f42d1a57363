#include "runtime/monitor/limit_evidence_step.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "async/blocking.h"
#include "base/guarded.h"
#include "base/json/json_reader.h"
#include "base/text.h"
#include "core/accounts/account_edits.h"
#include "core/limits/rate_limit_evidence.h"
#include "core/log/event_log.h"
#include "platform/files.h"
#include "runtime/monitor/balancing_step.h"
#include "runtime/handlers/sign_in_handlers.h"
#include "runtime/state/runtime_sets.h"

namespace lanternwick {
namespace {

constexpr int64_t kFailureWindow = 900;
constexpr int64_t kFailurePairGap = 300;
constexpr int64_t kExpiredGrace = 300;
constexpr int64_t kBindingLife = 86'400;
constexpr int64_t kLongestLimit = 604'800;
constexpr int64_t kTranscriptListLife = 20;
constexpr int64_t kSwitchSettles = 60;
constexpr int64_t kOldestSince = 900;
constexpr int64_t kSameFailure = 10;
constexpr int64_t kAnswerAfter = 120;
constexpr int64_t kFutureSlack = 60;
constexpr size_t kAnswerFiles = 64;
constexpr uint64_t kAnswerReadBytes = 262'144;

// Runs `f` on the guarded value unless an earlier holder left it poisoned (half changed): then
// that part of the pass is skipped and `otherwise` stands in for what `f` would have given.
template <class T, class R, class F>
R unless_poisoned(Guarded<T>& guarded, R otherwise, F&& f) {
  auto lock = guarded.lock();
  if (lock.poisoned()) return otherwise;
  return f(*lock);
}
template <class T, class F>
void unless_poisoned(Guarded<T>& guarded, F&& f) {
  auto lock = guarded.lock();
  if (!lock.poisoned()) f(*lock);
}

int64_t plus(int64_t a, int64_t b) { return saturating_add_seconds(a, b); }
int64_t minus(int64_t a, int64_t b) {
  int64_t out = 0;
  if (__builtin_sub_overflow(a, b, &out)) return b < 0 ? INT64_MAX : INT64_MIN;
  return out;
}

// What one pass knows of the person's own sign-ins.
struct OwnData {
  std::vector<std::string> accounts;             // stored accounts of the own sign-ins
  std::optional<std::string> claude_account_id;  // the provider's id of the own Claude Code sign-in
  std::vector<std::string> transcripts;          // recent own transcripts, newest first
};

void append_ids(std::vector<std::string>& out, const Result<std::vector<Account>>& accounts) {
  if (!accounts.ok()) return;
  for (const Account& a : *accounts) {
    if (std::find(out.begin(), out.end(), a.id) == out.end()) out.push_back(a.id);
  }
}

std::vector<std::string> own_transcripts(LimitEvidence& evidence, const ExternalSignInServices& own, int64_t now) {
  using Paths = std::optional<std::vector<std::string>>;
  auto cached = unless_poisoned(evidence.transcripts, Paths{}, [&](const OwnTranscriptList& list) -> Paths {
    if (!list.paths || std::llabs(minus(now, list.cached_at)) >= kTranscriptListLife) return std::nullopt;
    return list.paths;
  });
  if (cached) return std::move(*cached);
  std::vector<std::string> fresh = own.recent_claude_transcripts ? own.recent_claude_transcripts(now)
                                                                 : std::vector<std::string>{};
  unless_poisoned(evidence.transcripts, [&](OwnTranscriptList& list) {
    list.cached_at = now;
    list.paths = fresh;
  });
  return fresh;
}

std::optional<OwnData> read_own_data(RuntimeState& runtime, const ExternalSignInServices& own, int64_t now) {
  if (!own.read_current_sign_in) return std::nullopt;
  SignInReading claude = own.read_current_sign_in(Provider::claude);
  if (!claude.ok()) return std::nullopt;
  OwnData data;
  data.claude_account_id = claude->identity.account_id;
  AccountStore& store = *runtime.store();
  append_ids(data.accounts, current_accounts_state(store, Provider::claude, claude->identity));
  SignInReading codex = own.read_current_sign_in(Provider::codex);
  if (codex.ok()) append_ids(data.accounts, current_accounts_state(store, Provider::codex, codex->identity));
  data.transcripts = own_transcripts(runtime.limit_evidence(), own, now);
  return data;
}

// Step 3: evidence of accounts that left the store goes at once.
void drop_departed_accounts(LimitEvidence& evidence, const Snapshot& snapshot) {
  std::set<std::string> present;
  for (const Account& a : snapshot.accounts) present.insert(a.id);
  const bool removed = unless_poisoned(evidence.limited, false, [&](LimitMap& limited) {
    return std::erase_if(limited, [&](const auto& entry) { return !present.count(entry.first); }) > 0;
  });
  const bool lost = unless_poisoned(evidence.sessions, false, [&](BindingMap& sessions) {
    bool any = false;
    for (auto& [session, binding] : sessions) {
      any |= std::erase_if(binding.accounts, [&](const std::string& id) { return !present.count(id); }) > 0;
    }
    std::erase_if(sessions, [](const auto& entry) { return entry.second.accounts.empty(); });
    return any;
  });
  if (removed || lost) save_limit_evidence(evidence);
}

// Step 4: limits that ended more than 300 s ago and bindings a day old.
bool expire(LimitEvidence& evidence, int64_t now) {
  const int64_t ended_before = minus(now, kExpiredGrace);
  const int64_t seen_by = minus(now, kBindingLife);
  const bool limits = unless_poisoned(evidence.limited, false, [&](LimitMap& limited) {
    return std::erase_if(limited, [&](const auto& e) { return e.second.until < ended_before; }) > 0;
  });
  const bool bindings = unless_poisoned(evidence.sessions, false, [&](BindingMap& sessions) {
    return std::erase_if(sessions, [&](const auto& e) { return e.second.seen <= seen_by; }) > 0;
  });
  // A hit older than the scan's widest window cannot come back.
  const int64_t out_of_window = minus(now, kOldestSince + kSwitchSettles);
  unless_poisoned(evidence.withdrawn, [&](auto& withdrawn) {
    std::erase_if(withdrawn, [&](const auto& e) { return e.second < out_of_window; });
  });
  return limits || bindings;
}

std::vector<Event> recent_failures(const Snapshot& snapshot, int64_t now) {
  std::vector<Event> out;
  for (const Event& e : snapshot.events) {
    if (e.action == "request" && e.detail == "rate_limited" && minus(now, e.at) <= kFailureWindow) out.push_back(e);
  }
  return out;
}

Limit managed_limit(const std::string& account, int64_t at, int64_t until) {
  Limit limit;
  limit.event_id = "managed:" + account + ":" + std::to_string(at);
  limit.source = "managed";
  limit.observed_at = at;
  limit.kind = LimitKind::unknown;
  limit.until = until;
  limit.confidence = LimitConfidence::attributed;
  return limit;
}

// Step 5: two failures of one account at most 300 s apart.
bool record_request_failures(LimitEvidence& evidence, const Snapshot& snapshot, const std::vector<Event>& failures,
                             int64_t now) {
  bool changed = false;
  for (size_t i = 0; i < failures.size(); ++i) {
    const Event& e = failures[i];
    if (!e.account_id) continue;
    bool paired = false;
    for (size_t j = 0; j < failures.size() && !paired; ++j) {
      paired = j != i && failures[j].account_id == e.account_id &&
               std::llabs(minus(failures[j].at, e.at)) <= kFailurePairGap;
    }
    if (!paired) continue;
    const int64_t hold = managed_limit_hold_seconds(evidence, snapshot.accounts, *e.account_id, e.at, now);
    changed |= record_limit(evidence, *e.account_id, managed_limit(*e.account_id, e.at, plus(e.at, hold)));
  }
  return changed;
}

LimitKind transcript_kind(const std::optional<std::string>& limit_type) {
  if (!limit_type) return LimitKind::unknown;
  if (*limit_type == "five_hour" || *limit_type == "seven_day" || limit_type->starts_with("seven_day_")) {
    return LimitKind::quota;
  }
  return LimitKind::unknown;
}

// The time from which the own Claude Code sign-in counts as in use.
int64_t own_sign_in_since(LimitEvidence& evidence, const Snapshot& snapshot, const OwnData& own, int64_t now) {
  const std::string& account_id = *own.claude_account_id;
  const int64_t t = unless_poisoned(evidence.own_sign_in, now, [&](std::optional<OwnSignInStart>& cached) {
    if (cached && cached->account_id == account_id) return cached->since;
    int64_t since = plus(now, kSwitchSettles);
    if (!cached) {
      std::optional<int64_t> latest;
      for (const Event& e : snapshot.events) {
        if (is_switch_or_activation_event(own.accounts, e) && (!latest || e.at > *latest)) latest = e.at;
      }
      since = latest ? plus(*latest, kSwitchSettles) : minus(now, kOldestSince);
    }
    cached = OwnSignInStart{account_id, since};
    return since;
  });
  return std::max(t, minus(now, kOldestSince));
}

// Step 6: rate-limit errors of the own transcripts become inferred limits.
bool attribute_transcript_hits(LimitEvidence& evidence, const Snapshot& snapshot, const OwnData& own,
                               const std::vector<Event>& failures, int64_t now) {
  const int64_t since = own_sign_in_since(evidence, snapshot, own, now);
  const auto others = unless_poisoned(evidence.limited, std::vector<std::pair<std::string, int64_t>>{},
                                      [&](const LimitMap& m) { return claude_code_limits(m, own.accounts); });
  const auto hits = unless_poisoned(evidence.scan, std::vector<RateLimitHit>{}, [&](TranscriptScan& scan) {
    return detect_transcript_rate_limits(scan, own.transcripts, since, now);
  });

  bool changed = false;
  for (const RateLimitHit& hit : hits) {
    const bool proxy_failure = std::any_of(failures.begin(), failures.end(), [&](const Event& e) {
      return std::llabs(minus(e.at, hit.at)) <= kSameFailure;
    });
    if (proxy_failure) continue;
    const bool fresh = hit.started && *hit.started >= minus(since, 60);

    std::optional<std::vector<std::string>> accounts;
    using Bound = std::optional<std::vector<std::string>>;
    auto bound = unless_poisoned(evidence.sessions, Bound{}, [&](const BindingMap& sessions) -> Bound {
      auto it = sessions.find(hit.session);
      if (it == sessions.end()) return std::nullopt;
      return it->second.accounts;
    });
    if (bound && !bound->empty()) {
      const bool matches = unless_poisoned(evidence.limited, false, [&](const LimitMap& limited) {
        return std::any_of(bound->begin(), bound->end(), [&](const std::string& id) {
          auto it = limited.find(id);
          if (it == limited.end()) return false;
          return hit.reset_known ? it->second.until == hit.until : it->second.until > now;
        });
      });
      if (matches) accounts = *bound;
    }
    if (!accounts) {
      std::vector<std::string> same_reset;
      if (hit.reset_known) {
        for (const auto& [id, until] : others) {
          if (until == hit.until) same_reset.push_back(id);
        }
      }
      if (!fresh && !same_reset.empty()) accounts = std::move(same_reset);
      else if (!fresh && !hit.reset_known) continue;
      else accounts = own.accounts;
    }

    changed |= unless_poisoned(evidence.sessions, false, [&](BindingMap& sessions) {
      auto it = sessions.find(hit.session);
      if (it != sessions.end()) {
        bool moved = false;
        if (it->second.accounts != *accounts) {
          it->second.accounts = *accounts;
          moved = true;
        }
        if (hit.at > it->second.seen) {
          it->second.seen = hit.at;
          moved = true;
        }
        return moved;
      }
      if (sessions.size() >= kMaxBindings) {
        sessions.erase(std::min_element(sessions.begin(), sessions.end(),
                                        [](const auto& a, const auto& b) { return a.second.seen < b.second.seen; }));
      }
      sessions.emplace(hit.session, Binding{*accounts, hit.at});
      return true;
    });

    const std::string event_id = "native:" + hit.session + ":" + std::to_string(hit.at);
    for (const std::string& account : *accounts) {
      const bool withdrawn =
          unless_poisoned(evidence.withdrawn, false, [&](const auto& w) { return w.count({account, event_id}) > 0; });
      if (withdrawn) continue;
      Limit limit;
      limit.event_id = event_id;
      limit.source = "claude_code";
      limit.session = hit.session;
      limit.observed_at = hit.at;
      limit.kind = transcript_kind(hit.limit_type);
      limit.limit_type = hit.limit_type;
      limit.resets_at = hit.resets_at;
      limit.until = hit.until;
      limit.confidence = LimitConfidence::inferred;
      limit.reason = hit.overage_disabled_reason;
      limit.hidden = fresh_usage_has_room(snapshot.accounts, account, hit.limit_type, now);
      changed |= record_limit(evidence, account, std::move(limit));
    }
  }
  return changed;
}

bool is_agent_home_id(const std::string& id) {
  return id.size() == 36 && std::all_of(id.begin(), id.end(), [](char c) { return is_ascii_hex_digit(c) || c == '-'; });
}

// An ordinary answer of the agent dated after `after` and at most 60 s ahead of `now`.
bool is_later_answer(std::string_view line, int64_t after, int64_t now) {
  if (line.size() < 11 || line.find("\"assistant\"") == std::string_view::npos) return false;
  auto parsed = json::read_strict(line);
  if (!parsed.ok() || !parsed->is_object()) return false;
  const json::Value* type = parsed->find("type");
  const json::Value* stamp = parsed->find("timestamp");
  const json::Value* error = parsed->find("isApiErrorMessage");
  if ((type && !type->is_string()) || (stamp && !stamp->is_string()) || (error && !error->is_bool())) return false;
  if (!type || type->as_string() != "assistant" || (error && error->as_bool()) || !stamp) return false;
  auto t = rfc3339_unix_seconds(stamp->as_string());
  return t && *t > after && *t <= plus(now, kFutureSlack);
}

// Step 8: inferred limits whose account's agent answered since are withdrawn.
void withdraw_answered_limits(LimitEvidence& evidence, const std::filesystem::path& data_dir, int64_t now) {
  struct Candidate {
    std::string account;
    int64_t observed_at;
    std::string event_id;
  };
  const auto candidates = unless_poisoned(evidence.limited, std::vector<Candidate>{}, [&](const LimitMap& limited) {
    std::vector<Candidate> out;
    for (const auto& [id, l] : limited) {
      if (l.confidence == LimitConfidence::inferred && l.until > now) out.push_back({id, l.observed_at, l.event_id});
    }
    return out;
  });
  std::vector<Candidate> answered;
  for (const Candidate& c : candidates) {
    if (is_agent_home_id(c.account) && home_shows_answer(data_dir, c.account, c.observed_at, now)) answered.push_back(c);
  }
  if (answered.empty()) return;
  unless_poisoned(evidence.limited, [&](LimitMap& limited) {
    for (const Candidate& c : answered) {
      auto it = limited.find(c.account);
      if (it != limited.end() && it->second.confidence == LimitConfidence::inferred &&
          it->second.observed_at == c.observed_at) {
        remove_limit(limited, c.account);
      }
    }
  });
  unless_poisoned(evidence.withdrawn, [&](auto& withdrawn) {
    for (const Candidate& c : answered) withdrawn[{c.account, c.event_id}] = c.observed_at;
  });
  save_limit_evidence(evidence);
  log_event("limit_withdrawn", {{"reason", "answered_after"}, {"accounts", static_cast<uint64_t>(answered.size())}});
}

// Step 9: the proxy's failovers since the last pass.
void record_failovers(RuntimeState& runtime, const Snapshot& snapshot, int64_t now) {
  LimitEvidence& evidence = runtime.limit_evidence();
  auto taken = runtime.store()->side().limit_evidence.take();
  std::vector<std::pair<std::string, int64_t>> failovers(taken.begin(), taken.end());
  std::stable_sort(failovers.begin(), failovers.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  if (failovers.empty() || snapshot.accounts.empty()) return;
  bool changed = false;
  for (const auto& failover : failovers) {
    const std::string& id = failover.first;
    const int64_t t = failover.second;
    auto account = std::find_if(snapshot.accounts.begin(), snapshot.accounts.end(),
                                [&](const Account& a) { return a.id == id; });
    if (account == snapshot.accounts.end()) continue;
    std::optional<int64_t> reset;
    if (account->usage) {
      for (const UsageWindow& w : account->usage->windows) {
        if ((w.name == "five_hour" || w.name == "seven_day") && w.used_percent >= 100.0 && w.resets_at &&
            *w.resets_at > now) {
          reset = std::max(reset.value_or(*w.resets_at), *w.resets_at);
        }
      }
    }
    const int64_t r = reset ? *reset : plus(t, managed_limit_hold_seconds(evidence, snapshot.accounts, id, t, now));
    const int64_t until = std::min(r, plus(now, kLongestLimit));
    if (until <= now) continue;
    Limit limit = managed_limit(id, t, until);
    if (reset) {
      limit.kind = LimitKind::quota;
      limit.resets_at = r;
    } else {
      limit.hidden = fresh_usage_has_room(snapshot.accounts, id, std::nullopt, now);
    }
    changed |= record_limit(evidence, id, std::move(limit));
  }
  if (changed) save_limit_evidence(evidence);
}

// Step 10: the store's limited accounts become the limits in force and the failovers waiting.
void publish_limited_accounts(RuntimeState& runtime, int64_t now) {
  StoreSideTables& side = runtime.store()->side();
  std::set<std::string> limited = locked_text_set_a(runtime.limit_evidence().limited, now);
  side.limit_evidence.read([&](const std::map<std::string, int64_t>& waiting) {
    for (const auto& [id, at] : waiting) limited.insert(id);
  });
  side.limited_accounts.change([&](std::set<std::string>& set) { set = std::move(limited); });
}

// The proxy's rotation counters, taken and left at zero, go to the event log.
RotationCounters report_failover_counts(RuntimeState& runtime) {
  const RotationCounters counts = runtime.store()->side().rotation_counters.take();
  if (counts == RotationCounters{}) return counts;
  log_event("proxy_failover", {{"moved", counts.moved},
                               {"exhausted", counts.exhausted},
                               {"alone", counts.alone},
                               {"held", counts.held},
                               {"kind", counts.kind},
                               {"outside", counts.outside},
                               {"credential", counts.credential},
                               {"full", counts.full}});
  return counts;
}

}  // namespace

bool home_shows_answer(const std::filesystem::path& data_dir, const std::string& account_id, int64_t observed_at,
                       int64_t now) {
  namespace fs = std::filesystem;
  const int64_t after = plus(observed_at, kAnswerAfter);
  std::vector<std::pair<int64_t, std::string>> files;
  std::error_code ec;
  fs::directory_iterator projects(data_dir / "homes" / account_id / "projects", ec);
  if (ec) return false;
  for (const fs::directory_entry& project : projects) {
    std::error_code inner;
    fs::directory_iterator entries(project.path(), inner);
    if (inner) continue;
    for (const fs::directory_entry& entry : entries) {
      if (entry.path().extension() != ".jsonl") continue;
      auto st = platform::link_status(entry.path().string());
      if (!st.ok() || !st->is_regular()) continue;
      const int64_t modified = st->modified_ns >= 0 ? st->modified_ns / 1'000'000'000
                                                    : -((-st->modified_ns + 999'999'999) / 1'000'000'000);
      if (modified > after) files.emplace_back(modified, entry.path().string());
    }
  }
  std::stable_sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  if (files.size() > kAnswerFiles) files.resize(kAnswerFiles);
  for (const auto& [modified, path] : files) {
    platform::OpenOptions options;
    options.follow_links = false;
    options.non_blocking = true;
    auto fd = platform::open_file(path, options);
    if (!fd.ok()) continue;
    auto facts = platform::descriptor_status(fd->get());
    if (!facts.ok() || !facts->is_regular()) continue;
    const uint64_t start = facts->size >= kAnswerReadBytes ? facts->size - kAnswerReadBytes : 0;
    if (!platform::seek_to(fd->get(), start).ok()) continue;
    auto bytes = platform::read_up_to(fd->get(), kAnswerReadBytes);
    if (!bytes.ok()) continue;
    std::string_view rest = *bytes;
    while (true) {
      const size_t end = rest.find('\n');
      if (is_later_answer(rest.substr(0, end), after, now)) return true;
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
  }
  return false;
}

void read_limit_evidence(RuntimeState& runtime, const ExternalSignInServices* own, int64_t now) {
  LimitEvidence& evidence = runtime.limit_evidence();
  Snapshot snapshot;
  {
    auto shared = read_store(*runtime.store());
    if (!shared.ok()) return;
    snapshot = clone_snapshot(**shared);
  }
  std::optional<OwnData> own_data;
  if (own) own_data = read_own_data(runtime, *own, now);

  drop_departed_accounts(evidence, snapshot);
  bool changed = expire(evidence, now);
  const std::vector<Event> failures = recent_failures(snapshot, now);
  changed |= record_request_failures(evidence, snapshot, failures, now);
  if (own_data && own_data->claude_account_id) {
    changed |= attribute_transcript_hits(evidence, snapshot, *own_data, failures, now);
  }
  if (changed) save_limit_evidence(evidence);
  if (own) withdraw_answered_limits(evidence, runtime.data_dir(), now);
  record_failovers(runtime, snapshot, now);
  publish_limited_accounts(runtime, now);
  // Requests the proxy found every account of a group exhausted for: balancing looks again soon.
  if (report_failover_counts(runtime).exhausted > 0) store_balance_slot(runtime, now);
}

void limit_evidence_step(RuntimeState& runtime, bool read_own, int64_t now) {
  run_blocking([&] {
    if (!read_own) {
      read_limit_evidence(runtime, nullptr, now);
      return;
    }
    ExternalSignInSettings settings;
    settings.data_dir = own_homes_data_dir();
    ExternalSignInServices own = working_external_sign_ins(std::move(settings));
    if (runtime.own_sign_in_off()) own = own_sign_in_off_external_sign_ins(std::move(own));
    read_limit_evidence(runtime, &own, now);
  });
}

}  // namespace lanternwick
