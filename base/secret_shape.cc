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

}  // namespace

bool looks_like_secret(std::string_view text) {
  if (ascii_lower(text).find("sk-") != std::string::npos) return true;
  size_t start = 0;
  while (start < text.size()) {
    if (!is_token_char(text[start])) {
      ++start;
      continue;
    }
    size_t end = start;
    while (end < text.size() && is_token_char(text[end])) ++end;
    if (token_looks_like_secret(text.substr(start, end - start))) return true;
    start = end;
  }
  return false;
}

}  // namespace lanternwick
