#include "cli/operation_fault.h"

#include "base/secret_shape.h"

namespace lanternwick {
namespace {

constexpr std::string_view kUnknownVariant = "unknown variant `";
constexpr std::string_view kUnknownField = "unknown field `";
// Where the word of an unknown variant or field ends: the list after it holds only the reader's
// own names, so the last such mark is the end even when the word holds one.
constexpr std::string_view kWordEnd = "`, expected ";

// A word that reads as it is on one line: no control character and no quote, which would read as
// the start of a quoted value.
bool is_plain(std::string_view word) {
  for (char c : word) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == '"') return false;
  }
  return true;
}

// The message with the request's word in it, or the whole tail when the word has no end, left
// out; an unknown field's name stays when it cannot be a key.
std::string without_word(std::string_view message, std::string_view opening, bool keep_plain_word) {
  const size_t end = message.rfind(kWordEnd);
  const std::string_view head = opening.substr(0, opening.size() - 2);  // without " `"
  if (end == std::string_view::npos || end < opening.size()) return std::string(head);
  const std::string_view word = message.substr(opening.size(), end - opening.size());
  const std::string_view rest = message.substr(end + 1);
  if (keep_plain_word && is_plain(word) && !looks_like_secret(word)) {
    return std::string(message.substr(0, end + 1)) + std::string(rest);
  }
  return std::string(head) + std::string(rest);
}

// The message without its quoted values ("invalid type: string \"…\"" loses the text); the
// blank before a value goes with it.
std::string without_quoted(std::string_view message) {
  std::string text;
  for (size_t i = 0; i < message.size(); ++i) {
    if (message[i] != '"') {
      text.push_back(message[i]);
      continue;
    }
    if (text.ends_with(' ')) text.pop_back();
    for (++i; i < message.size() && message[i] != '"'; ++i) {
      if (message[i] == '\\') ++i;
    }
  }
  return text;
}

// "`a`", "`a` or `b`" and "one of `a`, `b`, `c`" as one line of names: "`a`, `b`".
std::string names_line(std::string_view list) {
  constexpr std::string_view kOneOf = "one of ";
  if (list.starts_with(kOneOf)) return std::string(list.substr(kOneOf.size()));
  constexpr std::string_view kOr = "` or `";
  if (const size_t at = list.find(kOr); at != std::string_view::npos) {
    return std::string(list.substr(0, at + 1)) + ", " + std::string(list.substr(at + kOr.size() - 1));
  }
  return std::string(list);
}

}  // namespace

std::string operation_fault_text(std::string_view message) {
  std::string text;
  if (message.starts_with(kUnknownVariant)) {
    text = without_word(message, kUnknownVariant, false);
  } else if (message.starts_with(kUnknownField)) {
    text = without_word(message, kUnknownField, true);
  } else {
    text = std::string(message);
  }
  text = without_quoted(text);
  constexpr std::string_view kExpected = ", expected ";
  const size_t expected = text.rfind(kExpected);
  if (expected == std::string::npos) return text;
  std::string list = text.substr(expected + kExpected.size());
  if (!list.starts_with('`') && !list.starts_with("one of `")) return text;
  std::string at;
  if (const size_t position = list.rfind(" at line "); position != std::string::npos) {
    at = list.substr(position);
    list.resize(position);
  }
  const bool several = list.starts_with("one of ") || list.find("` or `") != std::string::npos;
  return text.substr(0, expected) + at + (several ? ", expected one of:\n" : ", expected:\n") + names_line(list);
}

}  // namespace lanternwick
