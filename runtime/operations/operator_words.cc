#include "runtime/operations/operator_words.h"

#include "base/utf8.h"

namespace lanternwick {
namespace {

// The answerer of the five operations that answer a spending or key question.
std::optional<op::Requester> answerer(const Operation& operation) {
  if (const auto* o = operation.get<op::RemoveProject>()) return o->by;
  if (const auto* o = operation.get<op::AgentKeySet>()) return o->by;
  if (const auto* o = operation.get<op::AgentKeyRemove>()) return o->by;
  if (const auto* o = operation.get<op::SetCeiling>()) return o->by;
  if (const auto* o = operation.get<op::AnswerCeiling>()) return o->by;
  return std::nullopt;
}

bool words_may_open(const Operation& operation) {
  return operation.is<op::HandOver>() || operation.is<op::RecallAccount>() || operation.is<op::SendAccount>() ||
         answerer(operation).has_value();
}

bool plausible_words(std::string_view text, size_t most) {
  if (trim_unicode_white_space(text).empty()) return false;
  if (text.find('\0') != std::string_view::npos) return false;
  auto decoded = decode_utf8(text);
  return decoded && decoded->size() <= most;
}

bool digits(std::string_view text, size_t at, size_t count) {
  if (at + count > text.size()) return false;
  for (size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return true;
}

int number(std::string_view text, size_t at, size_t count) {
  int n = 0;
  for (size_t i = at; i < at + count; ++i) n = n * 10 + (text[i] - '0');
  return n;
}

}  // namespace

std::optional<std::string> operator_words_scope(const Operation& operation) {
  const Operation* current = &operation;
  for (;;) {
    if (const auto* revealed = current->get<op::Revealed>()) {
      if (revealed->inner.empty()) return std::nullopt;
      current = &revealed->inner;
    } else if (const auto* word = current->get<op::OnOperatorsWord>()) {
      if (word->inner.empty() || !words_may_open(word->inner)) return std::string(kWordsOpenOnly);
      current = &word->inner;
    } else {
      break;
    }
  }
  if (auto by = answerer(*current); by && *by != op::Requester::cli && *by != op::Requester::mcp) {
    return std::string(kOnlyWindowAnswers);
  }
  return std::nullopt;
}

bool is_rfc3339_date_time(std::string_view t) {
  if (t.size() < 20) return false;
  if (!digits(t, 0, 4) || t[4] != '-' || !digits(t, 5, 2) || t[7] != '-' || !digits(t, 8, 2)) return false;
  if (t[10] != 'T' && t[10] != 't') return false;
  if (!digits(t, 11, 2) || t[13] != ':' || !digits(t, 14, 2) || t[16] != ':' || !digits(t, 17, 2)) return false;
  const int month = number(t, 5, 2), day = number(t, 8, 2);
  if (month < 1 || month > 12 || day < 1 || day > 31) return false;
  if (number(t, 11, 2) > 23 || number(t, 14, 2) > 59 || number(t, 17, 2) > 60) return false;
  size_t i = 19;
  if (t[i] == '.') {
    size_t start = ++i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    if (i == start) return false;
  }
  if (i < t.size() && (t[i] == 'Z' || t[i] == 'z')) return i + 1 == t.size();
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) {
    return i + 6 == t.size() && digits(t, i + 1, 2) && t[i + 3] == ':' && digits(t, i + 4, 2) &&
           number(t, i + 1, 2) <= 23 && number(t, i + 4, 2) <= 59;
  }
  return false;
}

std::optional<std::string> check_operator_words(const op::Decision& decision) {
  if (decision.by != "operator" || !plausible_words(decision.instruction, 500) ||
      !plausible_words(decision.source, 200) || !is_rfc3339_date_time(decision.at)) {
    return std::string(kCarryOperatorWords);
  }
  return std::nullopt;
}

}  // namespace lanternwick
