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

bool is_alnum(char c) { return is_upper(c) || is_lower(c) || is_digit(c); }
bool is_upper_or_digit(char c) { return is_upper(c) || is_digit(c); }
bool is_alnum_or_dash(char c) { return is_alnum(c) || c == '-'; }
bool is_base64url(char c) { return is_alnum(c) || c == '-' || c == '_'; }

// How many characters from `at` on pass `allowed`.
size_t run_of(std::string_view text, size_t at, bool (*allowed)(char)) {
  size_t end = at;
  while (end < text.size() && allowed(text[end])) ++end;
  return end - at;
}

// The vendors' access tokens, some shorter than any token the shape rule takes: GitHub's
// ("ghp_", "gho_", "ghu_", "ghs_", "ghr_" and 20 letters or digits), Slack's ("xoxb-" and its
// kin, and 10 more), an AWS access key id ("AKIA" and 16 capitals or digits), a GitLab personal
// access token ("glpat-" and 20 more) and a JSON Web Token (the encoding of `{"` and three
// parts), each after a character that is no letter or digit.
bool vendor_token_at(std::string_view text, size_t at) {
  const std::string_view rest = text.substr(at);
  auto after = [&](size_t prefix, bool (*allowed)(char), size_t least) {
    return run_of(text, at + prefix, allowed) >= least;
  };
  if (rest.size() > 3 && rest.starts_with("gh") && std::string_view("pousr").find(rest[2]) != std::string_view::npos &&
      rest[3] == '_')
    return after(4, is_alnum, 20);
  if (rest.size() > 4 && rest.starts_with("xox") && std::string_view("abeprs").find(rest[3]) != std::string_view::npos &&
      rest[4] == '-')
    return after(5, is_alnum_or_dash, 10);
  if (rest.starts_with("AKIA")) return after(4, is_upper_or_digit, 16);
  if (rest.starts_with("glpat-")) return after(6, is_base64url, 20);
  if (rest.starts_with("eyJ")) {
    const size_t header = run_of(text, at + 3, is_base64url);
    const size_t dot = at + 3 + header;
    if (header < 2 || dot >= text.size() || text[dot] != '.') return false;
    const size_t payload = run_of(text, dot + 1, is_base64url);
    const size_t second = dot + 1 + payload;
    return payload >= 2 && second < text.size() && text[second] == '.';
  }
  return false;
}

}  // namespace

bool looks_like_secret(std::string_view text) {
  if (ascii_lower(text).find("sk-") != std::string::npos) return true;
  for (size_t at = 0; at < text.size(); ++at) {
    if ((at == 0 || !is_alnum(text[at - 1])) && vendor_token_at(text, at)) return true;
  }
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
