#include "runtime/operations/operator_words.h"

#include "base/unix_time.h"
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
  // The shared reader also takes a blank between date and time; the operator's words do not.
  return t.size() > 10 && t[10] != ' ' && rfc3339_unix_seconds(t).has_value();
}

std::optional<std::string> check_operator_words(const op::Decision& decision) {
  if (decision.by != "operator" || !plausible_words(decision.instruction, 500) ||
      !plausible_words(decision.source, 200) || !is_rfc3339_date_time(decision.at)) {
    return std::string(kCarryOperatorWords);
  }
  return std::nullopt;
}

}  // namespace lanternwick
