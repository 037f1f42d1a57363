#include "core/limits/spend_file.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <set>
#include <system_error>
#include <utility>

#include "base/json/json_reader.h"
#include "core/files/private_storage.h"
#include "core/records/record_reader.h"
#include "core/rules/group_table.h"

namespace lanternwick {
namespace {

using records::RecordField;
using records::RecordShape;
using records::UnknownKeys;

constexpr RecordField kCeilingFields[] = {{"scope", true}, {"cents", true}, {"set_at", true}, {"doubled_from", false}};
constexpr RecordShape kCeilingShape{.name = "Ceiling", .fields = kCeilingFields, .unknown = UnknownKeys::skip};

constexpr RecordField kQuestionFields[] = {{"id", true},          {"scope", true},  {"cents", true},
                                           {"spent", true},       {"reached_at", true}, {"answer", false},
                                           {"answered_at", false}, {"answered_by", false}};
constexpr RecordShape kQuestionShape{.name = "Question", .fields = kQuestionFields, .unknown = UnknownKeys::skip};

constexpr RecordField kBaselineFields[] = {{"workflow", true}, {"key", true}, {"usage", false}, {"at", true}};
constexpr RecordShape kBaselineShape{.name = "Baseline", .fields = kBaselineFields, .unknown = UnknownKeys::skip};

constexpr RecordField kSkippedFields[] = {{"agent", true}, {"reason", true}};
constexpr RecordShape kSkippedShape{.name = "Skipped", .fields = kSkippedFields, .unknown = UnknownKeys::skip};

constexpr RecordField kHandoverFields[] = {{"at", true}, {"workflow", true}, {"outcome", true}, {"skipped", false}};
constexpr RecordShape kHandoverShape{.name = "LastHandover", .fields = kHandoverFields, .unknown = UnknownKeys::skip};

constexpr RecordField kDecisionFields[] = {{"by", true}, {"instruction", true}, {"at", true}, {"source", true}};
constexpr RecordShape kDecisionShape{.name = "Decision", .fields = kDecisionFields, .unknown = UnknownKeys::skip};

constexpr RecordField kLoosenedFields[] = {{"at", true}, {"action", true}, {"decision", true}};
constexpr RecordShape kLoosenedShape{.name = "Loosened", .fields = kLoosenedFields, .unknown = UnknownKeys::skip};

constexpr RecordField kFileFields[] = {{"version", false},   {"ceilings", false}, {"questions", false},
                                       {"baselines", false}, {"last_handover", false}, {"loosened", false}};
constexpr RecordShape kFileShape{.name = "SpendFile", .fields = kFileFields, .unknown = UnknownKeys::skip};

constexpr std::array<std::string_view, 2> kAnswers = {"keep", "double"};
constexpr std::array<std::string_view, 4> kSurfaces = {"window", "cli", "mcp", "operator"};

// null is absent; anything else is read by `read`.
template <class T>
Status read_optional_value(const json::Value& v, std::optional<T>& out, Status (*read)(const json::Value&, T&)) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  T value{};
  LW_RETURN_IF_ERROR(read(v, value));
  out = value;
  return {};
}

// One word of `words`, given as the word itself or as an object whose single key is the word and
// whose value is null; null is absent.
template <size_t N>
Status read_optional_word(const json::Value& v, const std::array<std::string_view, N>& words,
                          std::optional<std::string>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  std::string word;
  if (v.is_string()) {
    word = v.as_string();
  } else if (v.is_object() && v.members().size() == 1 && v.members()[0].value.is_null()) {
    word = v.members()[0].key;
  } else {
    return records::type_error(v, "a word");
  }
  if (std::find(words.begin(), words.end(), word) == words.end()) return records::unknown_variant(word, words);
  out = std::move(word);
  return {};
}

Result<Ceiling> read_ceiling(const json::Value& value) {
  Ceiling c;
  LW_RETURN_IF_ERROR(records::read_record(value, kCeilingShape, [&](size_t field, const json::Value& v) -> Status {
    switch (field) {
      case 0: return records::assign(read_chain_scope(v), c.scope);
      case 1: return records::read_u32(v, c.cents);
      case 2: return records::read_i64(v, c.set_at);
      default: return read_optional_value(v, c.doubled_from, records::read_u32);
    }
  }));
  return c;
}

Result<CeilingQuestion> read_question(const json::Value& value) {
  CeilingQuestion q;
  LW_RETURN_IF_ERROR(records::read_record(value, kQuestionShape, [&](size_t field, const json::Value& v) -> Status {
    switch (field) {
      case 0: return records::read_text(v, q.id);
      case 1: return records::assign(read_chain_scope(v), q.scope);
      case 2: return records::read_u32(v, q.cents);
      case 3: return records::read_f64(v, q.spent);
      case 4: return records::read_i64(v, q.reached_at);
      case 5: return read_optional_word(v, kAnswers, q.answer);
      case 6: return records::read_optional_i64(v, q.answered_at);
      default: return read_optional_word(v, kSurfaces, q.answered_by);
    }
  }));
  return q;
}

Result<TaskBaseline> read_baseline(const json::Value& value) {
  TaskBaseline b;
  LW_RETURN_IF_ERROR(records::read_record(value, kBaselineShape, [&](size_t field, const json::Value& v) -> Status {
    switch (field) {
      case 0: return records::read_text(v, b.workflow);
      case 1: return records::read_text(v, b.key);
      case 2: return read_optional_value(v, b.usage, records::read_f64);
      default: return records::read_i64(v, b.at);
    }
  }));
  return b;
}

Result<SkippedAgent> read_skipped(const json::Value& value) {
  SkippedAgent s;
  LW_RETURN_IF_ERROR(records::read_record(value, kSkippedShape, [&](size_t field, const json::Value& v) -> Status {
    return records::read_text(v, field == 0 ? s.agent : s.reason);
  }));
  return s;
}

Result<LastHandover> read_handover(const json::Value& value) {
  LastHandover h;
  LW_RETURN_IF_ERROR(records::read_record(value, kHandoverShape, [&](size_t field, const json::Value& v) -> Status {
    switch (field) {
      case 0: return records::read_i64(v, h.at);
      case 1: return records::read_text(v, h.workflow);
      case 2: return records::read_text(v, h.outcome);
      default: return records::read_list(v, h.skipped, read_skipped);
    }
  }));
  return h;
}

Result<OperatorDecision> read_decision(const json::Value& value) {
  OperatorDecision d;
  std::string* texts[] = {&d.by, &d.instruction, &d.at, &d.source};
  LW_RETURN_IF_ERROR(records::read_record(value, kDecisionShape, [&](size_t field, const json::Value& v) -> Status {
    return records::read_text(v, *texts[field]);
  }));
  return d;
}

Result<Loosened> read_loosened(const json::Value& value) {
  Loosened l;
  LW_RETURN_IF_ERROR(records::read_record(value, kLoosenedShape, [&](size_t field, const json::Value& v) -> Status {
    switch (field) {
      case 0: return records::read_i64(v, l.at);
      case 1: return records::read_text(v, l.action);
      default: return records::assign(read_decision(v), l.decision);
    }
  }));
  return l;
}

bool in_set(std::string_view text, size_t most, bool colon) {
  if (text.empty() || text.size() > most) return false;
  return std::all_of(text.begin(), text.end(), [&](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || (colon && c == ':');
  });
}
bool is_group_text(std::string_view text) { return in_set(text, 64, false); }
bool is_word_text(std::string_view text) { return in_set(text, 64, true); }

bool valid_scope(const ChainScope& scope) {
  switch (scope.kind) {
    case ChainScope::Kind::machine: return true;
    case ChainScope::Kind::project: return is_group_text(scope.name);
    case ChainScope::Kind::workflow: return is_workflow_id(scope.name);
  }
  return false;
}

bool valid_cents(uint32_t cents) { return cents >= 1 && cents <= 100'000; }
bool valid_dollars(double d) { return std::isfinite(d) && !(d < 0); }

bool is_question_id(std::string_view id) {
  if (id.size() != 18 || id.substr(0, 2) != "q_") return false;
  return std::all_of(id.begin() + 2, id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

Result<SpendFile> read_spend_file(const json::Value& value) {
  SpendFile file;
  LW_RETURN_IF_ERROR(records::read_record(value, kFileShape, [&](size_t field, const json::Value& v) -> Status {
    switch (field) {
      case 0: return records::read_u32(v, file.version);
      case 1: return records::read_list(v, file.ceilings, read_ceiling);
      case 2: return records::read_list(v, file.questions, read_question);
      case 3: return records::read_list(v, file.baselines, read_baseline);
      case 4: return records::read_optional(v, file.last_handover, read_handover);
      default: return records::read_list(v, file.loosened, read_loosened);
    }
  }));
  return file;
}

bool check_spend_file(const SpendFile& file) {
  if (file.version != 1) return false;
  if (file.ceilings.size() > 256 || file.questions.size() > 64 || file.baselines.size() > 256) return false;
  std::set<std::pair<ChainScope::Kind, std::string>> scopes;
  for (const Ceiling& c : file.ceilings) {
    if (!valid_scope(c.scope) || !valid_cents(c.cents)) return false;
    if (c.doubled_from && !valid_cents(*c.doubled_from)) return false;
    if (!scopes.emplace(c.scope.kind, c.scope.name).second) return false;
  }
  std::set<std::string> ids;
  for (const CeilingQuestion& q : file.questions) {
    if (!is_question_id(q.id) || !ids.insert(q.id).second) return false;
    if (!valid_scope(q.scope) || !valid_cents(q.cents) || !valid_dollars(q.spent)) return false;
    if (q.answer.has_value() != q.answered_at.has_value() || q.answer.has_value() != q.answered_by.has_value()) {
      return false;
    }
  }
  for (const TaskBaseline& b : file.baselines) {
    if (!is_workflow_id(b.workflow) || !is_word_text(b.key)) return false;
    if (b.usage && !valid_dollars(*b.usage)) return false;
  }
  if (const auto& h = file.last_handover) {
    if (!is_workflow_id(h->workflow) || !is_word_text(h->outcome) || h->skipped.size() > 8) return false;
    for (const SkippedAgent& s : h->skipped) {
      if (!is_word_text(s.agent) || !is_word_text(s.reason)) return false;
    }
  }
  return true;
}

Result<SpendFile> load_spend_file(const std::filesystem::path& data_dir) {
  const std::filesystem::path path = data_dir / kSpendFile;
  std::error_code ec;
  const auto status = std::filesystem::symlink_status(path, ec);
  if (status.type() == std::filesystem::file_type::not_found) return SpendFile{};
  if (ec || status.type() != std::filesystem::file_type::regular) return Error{kSpendFileUnreadable};
  auto bytes = read_private_file(path.string(), kSpendFileLimit);
  if (!bytes.ok()) return Error{kSpendFileUnreadable};
  auto parsed = json::read_strict(*bytes);
  if (!parsed.ok()) return Error{kSpendFileUnreadable};
  auto file = read_spend_file(*parsed);
  if (!file.ok() || !check_spend_file(*file)) return Error{kSpendFileUnreadable};
  return std::move(*file);
}

bool group_has_ceiling(const std::filesystem::path& data_dir, const std::string& pool) {
  const Result<SpendFile> file = load_spend_file(data_dir);
  if (!file.ok()) return false;
  const ChainScope group = ChainScope::project(pool);
  return std::any_of(file->ceilings.begin(), file->ceilings.end(), [&](const Ceiling& c) { return c.scope == group; });
}

namespace {

constexpr int64_t kThirtyDays = 2'592'000;
constexpr int64_t kSevenDays = 604'800;

// Rounded down without moving `t` first: a stored time may be any 64-bit number.
int64_t utc_day(int64_t t) { return t / 86'400 - (t % 86'400 < 0 ? 1 : 0); }

bool listed_pool(const std::vector<std::string>& pools, const std::string& pool) {
  return std::find(pools.begin(), pools.end(), pool) != pools.end();
}

bool optional_equal(const std::optional<double>& a, const std::optional<double>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || *a == *b;
}

bool same_question(const CeilingQuestion& a, const CeilingQuestion& b) {
  return a.id == b.id && a.scope == b.scope && a.cents == b.cents && a.spent == b.spent &&
         a.reached_at == b.reached_at && a.answer == b.answer && a.answered_at == b.answered_at &&
         a.answered_by == b.answered_by;
}

bool same_baseline(const TaskBaseline& a, const TaskBaseline& b) {
  return a.workflow == b.workflow && a.key == b.key && optional_equal(a.usage, b.usage) && a.at == b.at;
}

bool same_handover(const LastHandover& a, const LastHandover& b) {
  if (a.at != b.at || a.workflow != b.workflow || a.outcome != b.outcome || a.skipped.size() != b.skipped.size()) {
    return false;
  }
  for (size_t i = 0; i < a.skipped.size(); ++i) {
    if (a.skipped[i].agent != b.skipped[i].agent || a.skipped[i].reason != b.skipped[i].reason) return false;
  }
  return true;
}

template <class T, class Same>
bool same_list(const std::vector<T>& a, const std::vector<T>& b, Same same) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!same(a[i], b[i])) return false;
  }
  return true;
}

}  // namespace

void prune_spend_file(SpendFile& file, const std::vector<std::string>* pools, int64_t now) {
  using Kind = ChainScope::Kind;
  if (pools) {
    std::erase_if(file.ceilings, [&](const Ceiling& c) {
      return c.scope.kind == Kind::project && !listed_pool(*pools, c.scope.name);
    });
  }
  std::erase_if(file.questions, [&](const CeilingQuestion& q) {
    if (pools && q.scope.kind == Kind::project && !listed_pool(*pools, q.scope.name)) return true;
    if (q.answer) return q.answered_at && *q.answered_at < now - kThirtyDays;
    if (q.scope.kind == Kind::workflow) return q.reached_at < now - kSevenDays;
    return utc_day(q.reached_at) + 1 < utc_day(now);
  });
  std::erase_if(file.baselines, [&](const TaskBaseline& b) {
    if (pools && b.key != "machine" && !listed_pool(*pools, b.key)) return true;
    if (b.at >= now - kThirtyDays) return false;
    return std::none_of(file.ceilings.begin(), file.ceilings.end(), [&](const Ceiling& c) {
      return c.scope.kind == Kind::workflow && c.scope.name == b.workflow;
    });
  });
}

bool same_spend_file(const SpendFile& a, const SpendFile& b) {
  if (a.version != b.version) return false;
  const bool ceilings = same_list(a.ceilings, b.ceilings, [](const Ceiling& x, const Ceiling& y) {
    return x.scope == y.scope && x.cents == y.cents && x.set_at == y.set_at && x.doubled_from == y.doubled_from;
  });
  const bool loosened = same_list(a.loosened, b.loosened, [](const Loosened& x, const Loosened& y) {
    return x.at == y.at && x.action == y.action && x.decision.by == y.decision.by &&
           x.decision.instruction == y.decision.instruction && x.decision.at == y.decision.at &&
           x.decision.source == y.decision.source;
  });
  if (!ceilings || !loosened || !same_list(a.questions, b.questions, same_question) ||
      !same_list(a.baselines, b.baselines, same_baseline)) {
    return false;
  }
  if (a.last_handover.has_value() != b.last_handover.has_value()) return false;
  return !a.last_handover || same_handover(*a.last_handover, *b.last_handover);
}

std::string spend_file_text(const SpendFile& file) {
  json::Writer w;
  w.begin_object();
  w.key("version").unsigned_integer(file.version);
  w.key("ceilings").begin_array();
  for (const Ceiling& c : file.ceilings) {
    w.begin_object();
    w.key("scope");
    write_chain_scope(w, c.scope);
    w.key("cents").unsigned_integer(c.cents);
    w.key("set_at").integer(c.set_at);
    if (c.doubled_from) w.key("doubled_from").unsigned_integer(*c.doubled_from);
    w.end_object();
  }
  w.end_array();
  w.key("questions").begin_array();
  for (const CeilingQuestion& q : file.questions) {
    w.begin_object();
    w.key("id").string(q.id);
    w.key("scope");
    write_chain_scope(w, q.scope);
    w.key("cents").unsigned_integer(q.cents);
    w.key("spent").floating(q.spent);
    w.key("reached_at").integer(q.reached_at);
    if (q.answer) w.key("answer").string(*q.answer);
    if (q.answered_at) w.key("answered_at").integer(*q.answered_at);
    if (q.answered_by) w.key("answered_by").string(*q.answered_by);
    w.end_object();
  }
  w.end_array();
  w.key("baselines").begin_array();
  for (const TaskBaseline& b : file.baselines) {
    w.begin_object();
    w.key("workflow").string(b.workflow);
    w.key("key").string(b.key);
    w.key("usage");
    if (b.usage) {
      w.floating(*b.usage);
    } else {
      w.null();
    }
    w.key("at").integer(b.at);
    w.end_object();
  }
  w.end_array();
  if (const auto& h = file.last_handover) {
    w.key("last_handover").begin_object();
    w.key("at").integer(h->at);
    w.key("workflow").string(h->workflow);
    w.key("outcome").string(h->outcome);
    w.key("skipped").begin_array();
    for (const SkippedAgent& s : h->skipped) {
      w.begin_object().key("agent").string(s.agent).key("reason").string(s.reason).end_object();
    }
    w.end_array();
    w.end_object();
  }
  if (!file.loosened.empty()) {
    w.key("loosened").begin_array();
    for (const Loosened& l : file.loosened) {
      w.begin_object();
      w.key("at").integer(l.at);
      w.key("action").string(l.action);
      w.key("decision").begin_object();
      w.key("by").string(l.decision.by).key("instruction").string(l.decision.instruction);
      w.key("at").string(l.decision.at).key("source").string(l.decision.source);
      w.end_object();
      w.end_object();
    }
    w.end_array();
  }
  w.end_object();
  return std::move(w).take();
}

Status write_spend_file(const std::filesystem::path& data_dir, const SpendFile& file) {
  if (!check_spend_file(file)) return Error{kSpendFileUnreadable};
  const std::string text = spend_file_text(file);
  if (text.size() > kSpendFileLimit) return Error{kSpendFileFull};
  return write_private_file((data_dir / kSpendFile).string(), text);
}

json::Value last_handover_value(const LastHandover& handover) {
  json::Value::Items skipped;
  for (const SkippedAgent& s : handover.skipped) {
    skipped.push_back(json::Value::object(
        {{"agent", json::Value::string(s.agent)}, {"reason", json::Value::string(s.reason)}}));
  }
  return json::Value::object({{"at", json::Value::signed_integer(handover.at)},
                              {"outcome", json::Value::string(handover.outcome)},
                              {"skipped", json::Value::array(std::move(skipped))},
                              {"workflow", json::Value::string(handover.workflow)}});
}

}  // namespace lanternwick
