#include "base/secret_shape.h"

#include "base/text.h"

namespace lanternwick {
namespace {

constexpr size_t kShortestToken = 24;
constexpr size_t kAlwaysSecretLength = 40;
constexpr size_t kLongestIdentifierWord = 16;

bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_token_char(char c) {
  return is_upper(c) || is_lower(c) || is_digit(c) || c == '+' || c == '-' || c == '=' || c == '_';
}

// Words of `letter` characters and digits joined by `joint`, at least one joint, no word longer
// than kLongestIdentifierWord.
bool is_identifier(std::string_view token, bool (*letter)(char), char joint) {
  bool joined = false;
  size_t word = 0;
  for (char c : token) {
    if (c == joint) {
      joined = true;
      word = 0;
    } else if (letter(c) || is_digit(c)) {
      if (++word > kLongestIdentifierWord) return false;
    } else {
      return false;
    }
  }
  return joined;
}

bool token_looks_like_secret(std::string_view token) {
  if (token.size() < kShortestToken) return false;
  if (is_identifier(token, is_upper, '_') || is_identifier(token, is_lower, '-')) return false;
  if (token.size() >= kAlwaysSecretLength) return true;
  bool upper = false, lower = false, digit = false;
  for (char c : token) {
    upper = upper || is_upper(c);
    lower = lower || is_lower(c);
    digit = digit || is_digit(c);
  }
  return upper && lower && digit;
}

// Whether an "sk-" in any letter case begins a word of the text: a key's prefix starts the text
// or follows a character that is neither a letter nor a digit ("=", a quote, a blank); after a
// letter or a digit it is the end of a word ("desk-app", "task-runner").
bool holds_key_prefix(std::string_view text) {
  const std::string lower = ascii_lower(text);
  for (size_t at = lower.find("sk-"); at != std::string::npos; at = lower.find("sk-", at + 1)) {
    if (at == 0 || !(is_lower(lower[at - 1]) || is_digit(lower[at - 1]))) return true;
  }
  return false;
}

// What ends a word that may be a file's path: a blank, a quote, a bracket or a list's separator.
bool ends_path_word(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '"' || c == '\'' || c == '`' || c == '(' ||
         c == ')' || c == '[' || c == ']' || c == '{' || c == '}' || c == '<' || c == '>' || c == ',' || c == ';' ||
         c == '|';
}

// Where the absolute file path in the word at [word, end) begins, or npos: the word is the path
// ("/home/a"), starts at the home folder ("~/a"), or is an option set to one ("--dir=/home/a").
// A URL ("https://host/a") or a network path ("//host/a") is not one.
size_t file_path_start(std::string_view text, size_t word, size_t end) {
  auto absolute_at = [&](size_t at) { return at < end && text[at] == '/' && (at + 1 == end || text[at + 1] != '/'); };
  if (absolute_at(word)) return word;
  if (word + 1 < end && text[word] == '~' && text[word + 1] == '/') return word;
  for (size_t at = word; at < end && text[at] != '/'; ++at) {
    if (text[at] == '=') return absolute_at(at + 1) ? at + 1 : std::string_view::npos;
  }
  return std::string_view::npos;
}

// Whether a token of the word at [word, end) may carry a secret: a part of a file's path (a folder
// named after the person's project, "My-Team-Tools-2026-Rewrite") never does.
bool word_looks_like_secret(std::string_view text, size_t word, size_t end) {
  const size_t path = file_path_start(text, word, end);
  size_t start = word;
  while (start < end) {
    if (!is_token_char(text[start])) {
      ++start;
      continue;
    }
    size_t token_end = start;
    while (token_end < end && is_token_char(text[token_end])) ++token_end;
    const bool in_path = path != std::string_view::npos && start > path;
    if (!in_path && token_looks_like_secret(text.substr(start, token_end - start))) return true;
    start = token_end;
  }
  return false;
}

}  // namespace

bool looks_like_secret(std::string_view text) {
  if (holds_key_prefix(text)) return true;
  size_t word = 0;
  while (word < text.size()) {
    if (ends_path_word(text[word])) {
      ++word;
      continue;
    }
    size_t end = word;
    while (end < text.size() && !ends_path_word(text[end])) ++end;
    if (word_looks_like_secret(text, word, end)) return true;
    word = end;
  }
  return false;
}

}  // namespace lanternwick
