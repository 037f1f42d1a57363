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

Status read_optional_u32(const json::Value& v, std::optional<uint32_t>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  uint32_t n = 0;
  LW_RETURN_IF_ERROR(records::read_u32(v, n));
  out = n;
  return {};
}

Status read_optional_f64(const json::Value& v, std::optional<double>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  double d = 0;
  LW_RETURN_IF_ERROR(records::read_f64(v, d));
  out = d;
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
      default: return read_optional_u32(v, c.doubled_from);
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
      case 2: return read_optional_f64(v, b.usage);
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
