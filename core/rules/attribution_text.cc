#include "core/rules/attribution_text.h"

#include <re2/re2.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "base/git_remote.h"
#include "base/text.h"
#include "base/utf8.h"

namespace lanternwick {
namespace {

// The characters of Unicode's White_Space property, as the inside of a bracket class.
#define LW_UNICODE_SPACE "\\t\\n\\x0B\\f\\r \\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}"
#define LW_SPACE "[" LW_UNICODE_SPACE "]"
#define LW_NON_SPACE "[^" LW_UNICODE_SPACE "]"

// What may stand right before a token: the start, a character that is no ASCII letter or digit,
// a percent escape, a backslash escape as source text, logs or JSON strings write it, a doubly
// encoded percent escape, or a terminal colour sequence (also with its escape written out).
#define LW_TOKEN_BOUNDARY                                                                          \
  "(?:^|[^A-Za-z0-9]|%[0-9A-Fa-f]{2}|\\\\[nrt\"']|\\\\u[0-9A-Fa-f]{4}|\\\\x[0-9A-Fa-f]{2}|"        \
  "\\\\[bfv0ae]|\\\\[0-7]{1,3}|%25[0-9A-Fa-f]{2}|\\x1b\\[[0-9;:]*m|"                               \
  "(?:\\\\u001[bB]|\\\\x1[bB]|\\\\e|\\\\033|\\\\33)\\[[0-9;:]*m)"

// Each pattern is compiled once, on its first use: a function-local static is initialised under
// a one-time guard.
#define LW_PATTERN(name, text)                 \
  const RE2& name() {                          \
    static const RE2 re(text, RE2::Quiet);     \
    return re;                                 \
  }

// A JSON Web Token anywhere: three base64url parts, the first the encoding of `{"`.
LW_PATTERN(jwt_pattern, "eyJ[A-Za-z0-9_-]{2,}\\.[A-Za-z0-9_-]{2,}\\.[A-Za-z0-9_-]*")
// A text that begins with the word Bearer, or a vendor access token after a token boundary:
// GitHub (personal, OAuth, user-to-server, server-to-server, refresh), Slack, an AWS access key
// id, a GitLab personal access token.
LW_PATTERN(vendor_token_pattern,
           "(^[Bb][Ee][Aa][Rr][Ee][Rr]" LW_SPACE ".+|" LW_TOKEN_BOUNDARY
           "(?:gh[pousr]_[A-Za-z0-9]{20,}|xox[abeprs]-[A-Za-z0-9-]{10,}|AKIA[A-Z0-9]{16}|glpat-[A-Za-z0-9_-]{20,}))")
LW_PATTERN(token_boundary_end_pattern, LW_TOKEN_BOUNDARY "\\z")
// The word boundary before "bearer" is checked apart (`word_starts_at`): RE2's own is ASCII only.
LW_PATTERN(bearer_pattern, "(?i:bearer)" LW_SPACE "+([A-Za-z0-9._~+/-]+)")
LW_PATTERN(long_run_pattern, "[A-Za-z0-9+/=_-]{40,}")
LW_PATTERN(path_start_pattern, "^(?:[/~.]|[A-Za-z]:[\\\\/]|[A-Za-z][A-Za-z0-9+.-]*://)")
LW_PATTERN(file_extension_pattern, "\\.[A-Za-z0-9]{1,8}$")
LW_PATTERN(plain_segment_pattern, "^[a-z][a-z0-9_-]{2,}$")
LW_PATTERN(url_scheme_pattern, "^([A-Za-z][A-Za-z0-9+.-]*)://")
LW_PATTERN(scp_remote_pattern, "^(?:([^@/" LW_UNICODE_SPACE "]+)@)?([^:/" LW_UNICODE_SPACE "]+):(" LW_NON_SPACE "+)$")
LW_PATTERN(drive_path_pattern, "^[A-Za-z]:[\\\\/]")

#undef LW_PATTERN

bool search(const RE2& re, std::string_view text) { return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re); }

bool is_token_char(char c) { return is_ascii_alnum(c) || c == '_' || c == '-'; }

std::string_view before_first(std::string_view text, std::string_view stops) {
  return text.substr(0, std::min(text.find_first_of(stops), text.size()));
}

// The pieces of `text` between the separators, empty pieces included.
std::vector<std::string_view> split_at(std::string_view text, std::string_view separators) {
  std::vector<std::string_view> pieces;
  for (size_t start = 0;;) {
    const size_t at = text.find_first_of(separators, start);
    pieces.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return pieces;
    start = at + 1;
  }
}

// Percent escapes decoded; nothing when an escape is broken or the bytes are no UTF-8.
std::optional<std::string> percent_decoded(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 2 >= text.size() || !is_ascii_hex_digit(text[i + 1]) || !is_ascii_hex_digit(text[i + 2])) {
      return std::nullopt;
    }
    const auto hex = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
    out.push_back(static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2])));
    i += 2;
  }
  if (!is_valid_utf8(out)) return std::nullopt;
  return out;
}

// An Anthropic or OpenAI secret key: "sk-" after a token boundary, its run of token characters
// holding a digit among its first 256 and at least 16 long, with an upper-case letter there or
// 32 characters or more.
bool has_secret_key(std::string_view t) {
  constexpr std::string_view kPrefix = "sk-";
  constexpr size_t kWindow = 256;
  for (size_t at = t.find(kPrefix); at != std::string_view::npos; at = t.find(kPrefix, at + kPrefix.size())) {
    if (!search(token_boundary_end_pattern(), t.substr(0, at))) continue;
    size_t run = 0;
    bool digit = false, upper = false;
    for (size_t i = at + kPrefix.size(); i < t.size() && is_token_char(t[i]); ++i, ++run) {
      if (run >= kWindow) continue;
      digit = digit || (t[i] >= '0' && t[i] <= '9');
      upper = upper || (t[i] >= 'A' && t[i] <= 'Z');
    }
    if (!digit || run < 16) continue;
    if (upper || run >= 32) return true;
  }
  return false;
}

// A Unicode word character: alphabetic, a mark, a decimal digit, connector punctuation or a
// joiner.
bool is_word_char(UChar32 c) {
  return u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || (U_GET_GC_MASK(c) & (U_GC_M_MASK | U_GC_ND_MASK | U_GC_PC_MASK)) != 0 ||
         u_hasBinaryProperty(c, UCHAR_JOIN_CONTROL);
}

// Whether a word may begin at byte `at`: it is the start, or the character before it is no word
// character (bytes that are no UTF-8 count as none).
bool word_starts_at(std::string_view t, size_t at) {
  if (at == 0) return true;
  const size_t from = at >= 4 ? at - 4 : 0;  // a character is at most four bytes long
  const auto* bytes = reinterpret_cast<const uint8_t*>(t.data() + from);
  int32_t end = static_cast<int32_t>(at - from);
  UChar32 c = 0;
  U8_PREV(bytes, 0, end, c);
  return c < 0 || !is_word_char(c);
}

bool has_bearer_token(std::string_view t) {
  const re2::StringPiece text(t.data(), t.size());
  re2::StringPiece groups[2];
  size_t from = 0;
  while (from <= t.size() && bearer_pattern().Match(text, from, t.size(), RE2::UNANCHORED, groups, 2)) {
    const size_t start = static_cast<size_t>(groups[0].data() - t.data());
    if (!word_starts_at(t, start)) {
      from = start + 1;
      continue;
    }
    const re2::StringPiece token = groups[1];
    if (token.size() >= 12 && std::any_of(token.begin(), token.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return true;
    }
    from = start + groups[0].size();
  }
  return false;
}

bool word_has_mixed_run(std::string_view word) {
  if (word.empty()) return false;
  const std::vector<std::string_view> segments = split_at(word, "/\\");
  const auto by_segment = [&] { return std::any_of(segments.begin(), segments.end(), has_mixed_long_run); };
  if (search(path_start_pattern(), word)) return by_segment();
  if (word.find_first_of("/\\") == std::string_view::npos) return has_mixed_long_run(word);
  if (search(file_extension_pattern(), word)) return by_segment();
  const bool plain = std::any_of(segments.begin(), segments.end(),
                                 [](std::string_view s) { return search(plain_segment_pattern(), s); });
  return plain ? by_segment() : has_mixed_long_run(word);
}

bool has_mixed_word(std::string_view t) {
  for (std::string_view spaced : split_unicode_white_space(t)) {
    for (std::string_view word : split_at(spaced, "=")) {
      if (word_has_mixed_run(word)) return true;
    }
  }
  return false;
}

// User information after the first "://": a password, or a user name that looks like a token
// (percent escapes decoded when they decode to UTF-8).
bool has_secret_user(std::string_view t) {
  const size_t scheme_end = t.find("://");
  if (scheme_end == std::string_view::npos) return false;
  const std::string_view authority = before_first(t.substr(scheme_end + 3), "#/?");
  const size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return false;
  const std::string_view user_info = authority.substr(0, at);
  const size_t colon = user_info.find(':');
  if (colon != std::string_view::npos && colon + 1 < user_info.size()) return true;
  const std::string_view name = user_info.substr(0, colon);
  const std::optional<std::string> decoded = percent_decoded(name);
  return looks_like_token(decoded ? std::string_view(*decoded) : name);
}

bool looks_secret(std::string_view t) {
  return search(jwt_pattern(), t) || search(vendor_token_pattern(), t) || has_secret_key(t) ||
         has_bearer_token(t) || has_mixed_word(t) || has_secret_user(t);
}

// A remote with a scheme, rebuilt without query, fragment, password, and any user for the web.
std::optional<std::string> clean_scheme_remote(std::string_view t, std::string_view prefix) {
  if (!parse_git_remote(t)) return std::nullopt;
  const bool web = ascii_lower(prefix.substr(0, prefix.size() - 3)).find("http") != std::string::npos;
  const std::string_view rest = before_first(t.substr(prefix.size()), "#?");
  const size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view authority = rest.substr(0, slash);
  const std::string_view path = rest.substr(slash);
  const size_t at = authority.rfind('@');
  const std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
  std::string_view user;
  if (!web && at != std::string_view::npos) user = before_first(authority.substr(0, at), ":");
  for (std::string_view piece : split_at(user, "@")) {
    if (looks_like_token(piece)) return std::nullopt;
  }
  std::string out(prefix);
  if (!user.empty()) out.append(user).push_back('@');
  out.append(host).append(path);
  return out;
}

// The short form user@host:path, without query or fragment.
std::optional<std::string> clean_short_remote(std::string_view t) {
  const re2::StringPiece text(t.data(), t.size());
  re2::StringPiece groups[4];
  if (!scp_remote_pattern().Match(text, 0, t.size(), RE2::ANCHOR_BOTH, groups, 4) || !parse_git_remote(t)) {
    return std::nullopt;
  }
  const std::string_view host_part(groups[2].data(), groups[2].size());
  const size_t at = host_part.rfind('@');
  std::string out;
  if (groups[1].data() != nullptr) {
    const std::string_view user = before_first(std::string_view(groups[1].data(), groups[1].size()), ":");
    if (looks_like_token(user)) return std::nullopt;
    out.append(user).push_back('@');
  }
  out.append(at == std::string_view::npos ? host_part : host_part.substr(at + 1)).push_back(':');
  out.append(before_first(std::string_view(groups[3].data(), groups[3].size()), "?#"));
  return out;
}

}  // namespace

bool looks_like_token(std::string_view text) {
  if (text.size() < 40 || !std::all_of(text.begin(), text.end(), is_token_char)) return false;
  const bool digit = std::any_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  const bool letter = std::any_of(text.begin(), text.end(), [](char c) { return is_ascii_alnum(c) && !(c >= '0' && c <= '9'); });
  return digit && letter;
}

bool has_mixed_long_run(std::string_view text) {
  const re2::StringPiece whole(text.data(), text.size());
  re2::StringPiece run;
  for (size_t from = 0; from < text.size() && long_run_pattern().Match(whole, from, text.size(), RE2::UNANCHORED, &run, 1);
       from = static_cast<size_t>(run.data() - text.data()) + run.size()) {
    const bool lower = std::any_of(run.begin(), run.end(), [](char c) { return c >= 'a' && c <= 'z'; });
    const bool upper = std::any_of(run.begin(), run.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
    const bool digit = std::any_of(run.begin(), run.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (lower && upper && digit) return true;
  }
  return false;
}

std::optional<std::string> classify_text_for_attribution(const std::optional<std::string>& origin) {
  if (!origin) return std::nullopt;
  std::string t(trim_unicode_white_space(*origin));
  re2::StringPiece scheme[1];
  if (url_scheme_pattern().Match(t, 0, t.size(), RE2::ANCHOR_START, scheme, 1)) {
    std::optional<std::string> cleaned = clean_scheme_remote(t, std::string_view(scheme[0].data(), scheme[0].size()));
    if (!cleaned) return std::nullopt;
    t = std::move(*cleaned);
  } else if (!(t.starts_with('/') || t.starts_with('.') || search(drive_path_pattern(), t))) {
    std::optional<std::string> cleaned = clean_short_remote(t);
    if (!cleaned) return std::nullopt;
    t = std::move(*cleaned);
  }
  if (looks_secret(t)) return std::nullopt;
  if (parse_git_remote(t) != parse_git_remote(*origin)) return std::nullopt;
  return t;
}

}  // namespace lanternwick
