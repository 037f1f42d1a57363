#include "core/limits/limit_evidence.h"

#include <algorithm>
#include <initializer_list>

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "core/files/private_storage.h"

namespace lanternwick {
namespace {

constexpr int64_t kExpiredGrace = 300;
constexpr int64_t kLongestLimit = 604'800;
constexpr int64_t kFutureSlack = 60;
constexpr int64_t kBindingLife = 86'400;
constexpr int64_t kUsageFreshFor = 601;
constexpr int64_t kShortHold = 120;
constexpr int64_t kLongHold = 900;

using Members = json::Value::Members;

// The members of a record by the strict rule: every member listed in `keys`, none twice, each
// required one present. Slots follow `keys`; an absent optional member is null.
struct Key {
  std::string_view name;
  bool required;
};

std::optional<std::vector<const json::Value*>> record_members(const json::Value& value, std::initializer_list<Key> keys) {
  if (!value.is_object()) return std::nullopt;
  std::vector<const json::Value*> out(keys.size(), nullptr);
  for (const json::Member& m : value.members()) {
    size_t i = 0;
    for (const Key& k : keys) {
      if (k.name == m.key) break;
      ++i;
    }
    if (i == keys.size() || out[i]) return std::nullopt;
    out[i] = &m.value;
  }
  size_t i = 0;
  for (const Key& k : keys) {
    if (k.required && !out[i]) return std::nullopt;
    ++i;
  }
  return out;
}

bool read_text(const json::Value* v, std::string& out) {
  if (!v->is_string()) return false;
  out = v->as_string();
  return true;
}

// Text or null (absent counts as null).
bool read_optional_text(const json::Value* v, std::optional<std::string>& out) {
  if (!v || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = v->as_string();
  return true;
}

bool read_integer(const json::Value* v, int64_t& out) { return v->is_integer() && v->get_i64(out); }

bool read_optional_integer(const json::Value* v, std::optional<int64_t>& out) {
  if (!v || v->is_null()) return true;
  int64_t n = 0;
  if (!read_integer(v, n)) return false;
  out = n;
  return true;
}

std::optional<Limit> read_limit(const json::Value& value) {
  auto m = record_members(value, {{"event_id", true},
                                  {"source", true},
                                  {"session", false},
                                  {"observed_at", true},
                                  {"kind", true},
                                  {"limit_type", false},
                                  {"resets_at", false},
                                  {"until", true},
                                  {"confidence", true},
                                  {"reason", false},
                                  {"hidden", false}});
  if (!m) return std::nullopt;
  const auto& f = *m;
  Limit limit;
  std::string kind, confidence;
  if (!read_text(f[0], limit.event_id) || !read_text(f[1], limit.source) || !read_optional_text(f[2], limit.session) ||
      !read_integer(f[3], limit.observed_at) || !read_text(f[4], kind) ||
      !read_optional_text(f[5], limit.limit_type) || !read_optional_integer(f[6], limit.resets_at) ||
      !read_integer(f[7], limit.until) || !read_text(f[8], confidence) || !read_optional_text(f[9], limit.reason)) {
    return std::nullopt;
  }
  if (kind == "quota") limit.kind = LimitKind::quota;
  else if (kind == "unknown") limit.kind = LimitKind::unknown;
  else return std::nullopt;
  if (confidence == "attributed") limit.confidence = LimitConfidence::attributed;
  else if (confidence == "inferred") limit.confidence = LimitConfidence::inferred;
  else return std::nullopt;
  if (f[10]) {
    if (!f[10]->is_bool()) return std::nullopt;
    limit.hidden = f[10]->as_bool();
  }
  return limit;
}

std::optional<Binding> read_binding(const json::Value& value) {
  auto m = record_members(value, {{"accounts", true}, {"seen", true}});
  if (!m || !(*m)[0]->is_array()) return std::nullopt;
  Binding binding;
  for (const json::Value& item : (*m)[0]->items()) {
    if (!item.is_string()) return std::nullopt;
    binding.accounts.push_back(item.as_string());
  }
  if (!read_integer((*m)[1], binding.seen)) return std::nullopt;
  return binding;
}

const char* kind_text(LimitKind kind) { return kind == LimitKind::quota ? "quota" : "unknown"; }
const char* confidence_text(LimitConfidence c) { return c == LimitConfidence::attributed ? "attributed" : "inferred"; }

json::Value optional_text(const std::optional<std::string>& text) {
  return text ? json::Value::string(*text) : json::Value::null();
}
json::Value optional_integer(const std::optional<int64_t>& n) {
  return n ? json::Value::signed_integer(*n) : json::Value::null();
}

void write_optional(json::Writer& w, const std::optional<std::string>& text) {
  if (text) w.string(*text);
  else w.null();
}

bool is_plausible(const Limit& limit, int64_t now) {
  const int64_t until = limit.until;
  if (until < saturating_add_seconds(now, -kExpiredGrace) || until > saturating_add_seconds(now, kLongestLimit)) {
    return false;
  }
  if (limit.observed_at > saturating_add_seconds(now, kFutureSlack)) return false;
  if (limit.resets_at && *limit.resets_at < until) return false;
  if (limit.limit_type && !is_limit_word(*limit.limit_type)) return false;
  if (limit.reason && !is_limit_word(*limit.reason)) return false;
  if (limit.event_id.size() > 160) return false;
  if (limit.session && limit.session->size() > 64) return false;
  return limit.source == "claude_code" || limit.source == "managed";
}

const Account* find_account(const std::vector<Account>& accounts, const std::string& id) {
  for (const Account& a : accounts) {
    if (a.id == id) return &a;
  }
  return nullptr;
}

}  // namespace

std::optional<EvidenceMaps> parse_limit_evidence(std::string_view bytes) {
  auto tree = json::read_strict(bytes);
  if (!tree.ok()) return std::nullopt;
  auto top = record_members(*tree, {{"version", true}, {"limited", true}, {"sessions", true}});
  if (!top) return std::nullopt;
  uint64_t version = 0;
  if (!(*top)[0]->is_integer() || !(*top)[0]->get_u64(version) || version > 0xFFFF'FFFFu) return std::nullopt;
  if (!(*top)[1]->is_object() || !(*top)[2]->is_object()) return std::nullopt;
  EvidenceMaps maps;
  for (const json::Member& m : (*top)[1]->members()) {
    auto limit = read_limit(m.value);
    if (!limit) return std::nullopt;
    maps.limited.insert_or_assign(m.key, std::move(*limit));
  }
  for (const json::Member& m : (*top)[2]->members()) {
    auto binding = read_binding(m.value);
    if (!binding) return std::nullopt;
    maps.sessions.insert_or_assign(m.key, std::move(*binding));
  }
  if (version != 1) return std::nullopt;
  return maps;
}

std::string write_limit_evidence(const LimitMap& limited, const BindingMap& sessions) {
  json::Writer w;
  w.begin_object().key("version").unsigned_integer(1).key("limited").begin_object();
  for (const auto& [account, l] : limited) {
    w.key(account).begin_object();
    w.key("event_id").string(l.event_id).key("source").string(l.source).key("session");
    write_optional(w, l.session);
    w.key("observed_at").integer(l.observed_at).key("kind").string(kind_text(l.kind)).key("limit_type");
    write_optional(w, l.limit_type);
    w.key("resets_at");
    if (l.resets_at) w.integer(*l.resets_at);
    else w.null();
    w.key("until").integer(l.until).key("confidence").string(confidence_text(l.confidence)).key("reason");
    write_optional(w, l.reason);
    w.key("hidden").boolean(l.hidden).end_object();
  }
  w.end_object().key("sessions").begin_object();
  for (const auto& [session, b] : sessions) {
    w.key(session).begin_object().key("accounts").begin_array();
    for (const std::string& account : b.accounts) w.string(account);
    w.end_array().key("seen").integer(b.seen).end_object();
  }
  w.end_object().end_object();
  return std::move(w).take();
}

EvidenceMaps plausible_evidence(EvidenceMaps parsed, int64_t now) {
  std::vector<std::pair<std::string, Limit>> kept;
  for (auto& [account, limit] : parsed.limited) {
    if (is_plausible(limit, now)) kept.emplace_back(account, std::move(limit));
  }
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.second.until > b.second.until; });
  if (kept.size() > kMaxLimits) kept.resize(kMaxLimits);
  EvidenceMaps out;
  for (auto& [account, limit] : kept) out.limited.emplace(std::move(account), std::move(limit));
  for (auto& [session, binding] : parsed.sessions) {
    if (binding.seen > saturating_add_seconds(now, -kBindingLife) &&
        binding.seen <= saturating_add_seconds(now, kFutureSlack)) {
      out.sessions.emplace(session, std::move(binding));
    }
  }
  return out;
}

EvidenceMaps load_limit_evidence(const std::filesystem::path& data_dir, int64_t now) {
  auto bytes = read_private_file((data_dir / kLimitEvidenceFile).string(), kLimitEvidenceReadLimit);
  if (!bytes.ok()) return {};
  auto parsed = parse_limit_evidence(*bytes);
  if (!parsed) return {};
  return plausible_evidence(std::move(*parsed), now);
}

void install_limit_evidence(LimitEvidence& evidence, const std::filesystem::path& data_dir, int64_t now) {
  EvidenceMaps maps = load_limit_evidence(data_dir, now);
  evidence.limited.with([&](LimitMap& m) { m = std::move(maps.limited); });
  evidence.sessions.with([&](BindingMap& m) { m = std::move(maps.sessions); });
  evidence.path.with([&](std::optional<std::filesystem::path>& path) { path = data_dir / kLimitEvidenceFile; });
}

void save_limit_evidence(LimitEvidence& evidence) {
  std::optional<std::filesystem::path> path;
  {
    auto slot = evidence.path.lock();
    if (slot.poisoned()) return;
    path = *slot;
  }
  if (!path) return;
  LimitMap limited_copy;
  BindingMap sessions_copy;
  {
    auto limited = evidence.limited.lock();
    auto sessions = evidence.sessions.lock();
    if (limited.poisoned() || sessions.poisoned()) return;
    limited_copy = *limited;
    sessions_copy = *sessions;
  }
  (void)write_private_file(path->string(), write_limit_evidence(limited_copy, sessions_copy));
}

std::vector<json::Value> snapshot_limit_evidence(const LimitEvidence& evidence, int64_t now) {
  std::vector<json::Value> out;
  auto limited = evidence.limited.lock();
  if (limited.poisoned()) return out;
  for (const auto& [account, l] : *limited) {  // ascending byte order of the account id
    if (l.until <= now) continue;
    Members members;
    members.reserve(12);
    auto add = [&](const char* key, json::Value value) { members.push_back({key, std::move(value)}); };
    add("account_id", json::Value::string(account));
    add("until", json::Value::signed_integer(l.until));
    add("source", json::Value::string(l.source));
    add("kind", json::Value::string(kind_text(l.kind)));
    add("limit_type", optional_text(l.limit_type));
    add("resets_at", optional_integer(l.resets_at));
    add("confidence", json::Value::string(confidence_text(l.confidence)));
    add("reason", optional_text(l.reason));
    add("hidden", json::Value::boolean(l.hidden));
    add("scope", json::Value::string("unknown"));
    add("observed_at", json::Value::signed_integer(l.observed_at));
    add("event_id", json::Value::string(l.event_id));
    out.push_back(json::Value::object(std::move(members)));
  }
  return out;
}

bool record_limit(LimitEvidence& evidence, const std::string& account_id, Limit limit) {
  auto limited = evidence.limited.lock();
  if (limited.poisoned()) return false;
  auto existing = limited->find(account_id);
  if (existing != limited->end() && existing->second.until >= limit.until) return false;
  if (existing == limited->end() && limited->size() >= kMaxLimits) {
    auto first_ending = std::min_element(limited->begin(), limited->end(),
                                         [](const auto& a, const auto& b) { return a.second.until < b.second.until; });
    limited->erase(first_ending);
  }
  (*limited)[account_id] = std::move(limit);
  return true;
}

std::optional<Limit> remove_limit(LimitMap& limited, const std::string& account_id) {
  auto it = limited.find(account_id);
  if (it == limited.end()) return std::nullopt;
  Limit removed = std::move(it->second);
  limited.erase(it);
  return removed;
}

bool fresh_usage_has_room(const std::vector<Account>& accounts, const std::string& account_id,
                          const std::optional<std::string>& window, int64_t now) {
  const Account* account = find_account(accounts, account_id);
  if (!account || !account->usage) return false;
  const Usage& usage = *account->usage;
  if (saturating_add_seconds(now, -usage.observed_at) >= kUsageFreshFor) return false;
  std::vector<const UsageWindow*> considered;
  for (const UsageWindow& w : usage.windows) {
    if (!w.name.starts_with("feature_")) considered.push_back(&w);
  }
  if (window) {
    for (const UsageWindow* w : considered) {
      if (w->name == *window) return w->used_percent < 100.0;
    }
    return true;
  }
  if (considered.empty()) return usage.used_percent < 100.0;
  return std::all_of(considered.begin(), considered.end(), [](const UsageWindow* w) { return w->used_percent < 100.0; });
}

int64_t managed_limit_hold_seconds(const LimitEvidence& evidence, const std::vector<Account>& accounts,
                                   const std::string& account_id, int64_t observed_at, int64_t now) {
  if (!fresh_usage_has_room(accounts, account_id, std::nullopt, now)) return kLongHold;
  auto limited = evidence.limited.lock();
  if (limited.poisoned()) return kShortHold;
  auto it = limited->find(account_id);
  if (it == limited->end() || it->second.source != "managed" || it->second.kind != LimitKind::unknown) return kShortHold;
  const Limit& previous = it->second;
  if (observed_at < previous.until || saturating_add_seconds(previous.until, -previous.observed_at) > kShortHold) {
    return kShortHold;
  }
  return saturating_add_seconds(observed_at, -previous.until) <= kLongHold ? kLongHold : kShortHold;
}

bool is_switch_or_activation_event(const std::vector<std::string>& account_ids, const Event& event) {
  if (!event.account_id) return false;
  if (std::find(account_ids.begin(), account_ids.end(), *event.account_id) == account_ids.end()) return false;
  return (event.action == "rotation" && event.detail == "switched") ||
         (event.action == "activation" && event.detail == "completed");
}

std::vector<std::pair<std::string, int64_t>> claude_code_limits(const LimitMap& limited,
                                                                const std::vector<std::string>& excluded) {
  std::vector<std::pair<std::string, int64_t>> out;
  for (const auto& [account, l] : limited) {
    if (l.source != "claude_code") continue;
    if (std::find(excluded.begin(), excluded.end(), account) != excluded.end()) continue;
    out.emplace_back(account, l.until);
  }
  return out;
}

}  // namespace lanternwick
