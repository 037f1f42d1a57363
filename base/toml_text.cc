#include "base/toml_text.h"

#include <sstream>

#include "base/utf8.h"

namespace lanternwick {

namespace {

// The library's test of non-ASCII white space (toml++ 3.3) has no answer for most code points of
// U+00A1 to U+0499, U+2EE6 to U+32DF and U+FB16 to U+FEFE and reaches a point marked unreachable,
// which is undefined behaviour in every build. These are the code points it would ask about.
bool without_whitespace_answer(char32_t c) {
  if (c < 0xA0 || c > 0xFEFF || c == 0xA0 || c == 0x3000 || c == 0xFEFF) return false;
  const uint64_t child = (static_cast<uint64_t>(c) - 0xA0) / 0x3FA;
  if ((uint64_t{1} << child) & 0x7FFFFFFFFFFFF75Eull) return false;
  return child != 5 && child != 7;
}

bool ascii_space(char32_t c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// True when the parser would test such a code point for white space: outside strings and
// comments (never TOML there), or after a backslash in a multi-line basic string and the white
// space that follows it (where a line-ending backslash trims). Text that is not UTF-8 is no TOML
// either; the parser would only find out where it reaches the first bad byte.
bool reaches_whitespace_gap(std::string_view text) {
  const std::optional<std::u32string> decoded = decode_utf8(text);
  if (!decoded) return true;
  const std::u32string& t = *decoded;
  auto at = [&](size_t i) { return i < t.size() ? t[i] : char32_t{0}; };
  auto opens = [&](size_t i, char32_t quote) { return at(i) == quote && at(i + 1) == quote && at(i + 2) == quote; };
  size_t i = 0;
  while (i < t.size()) {
    const char32_t c = t[i];
    if (c == '#') {
      while (i < t.size() && t[i] != '\n') ++i;
    } else if (opens(i, '"')) {
      for (i += 3; i < t.size() && !opens(i, '"'); ++i) {
        if (t[i] != '\\') continue;
        size_t next = i + 1;
        while (next < t.size() && ascii_space(t[next])) ++next;
        if (without_whitespace_answer(at(next))) return true;
        i = next == i + 1 ? next : next - 1;
      }
      i += 3;
    } else if (opens(i, '\'')) {
      for (i += 3; i < t.size() && !opens(i, '\''); ++i) {
      }
      i += 3;
    } else if (c == '"' || c == '\'') {
      for (++i; i < t.size() && t[i] != c && t[i] != '\n'; ++i) {
        if (c == '"' && t[i] == '\\') ++i;
      }
      ++i;
    } else {
      if (without_whitespace_answer(c)) return true;
      ++i;
    }
  }
  return false;
}

// The text with each code point the white-space test cannot judge written as the letter x, or
// none when it holds none. Where such code points may stand (in strings and comments) a letter may
// stand too, so the copy is TOML exactly when the text is.
std::optional<std::string> with_letters_for_unanswered(std::string_view text) {
  std::optional<std::u32string> decoded = decode_utf8(text);
  if (!decoded) return std::nullopt;
  bool changed = false;
  for (char32_t& c : *decoded) {
    if (without_whitespace_answer(c)) {
      c = 'x';
      changed = true;
    }
  }
  if (!changed) return std::nullopt;
  std::string copy;
  for (char32_t c : *decoded) append_utf8(copy, c);
  return copy;
}

}  // namespace

void toml_check_failed() { throw toml::parse_error("malformed TOML", toml::source_region{}); }

std::optional<toml::table> parse_toml(std::string_view text) {
  if (reaches_whitespace_gap(text)) return std::nullopt;
  try {
    // A text that is not TOML can still lead the parser onto such a code point inside a string:
    // it reads a malformed value on to its end to report it. Only a text whose copy with letters
    // in their place is TOML is parsed itself.
    if (const std::optional<std::string> copy = with_letters_for_unanswered(text)) (void)toml::parse(*copy);
    return toml::parse(text);
  } catch (const toml::parse_error&) {
    return std::nullopt;
  }
}

std::string toml_string_literal(std::string_view text) {
  std::ostringstream out;
  out << toml::toml_formatter{toml::value<std::string>(std::string(text)), toml::format_flags::none};
  return out.str();
}

}  // namespace lanternwick
