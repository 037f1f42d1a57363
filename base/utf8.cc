#include "base/utf8.h"

#include <cstdint>

namespace lanternwick {
namespace {

// Decodes one code point at `text[pos]`. On success gives the code point and advances `pos`;
// on failure advances `pos` past the maximal invalid subpart and gives nothing.
std::optional<char32_t> next_code_point(std::string_view text, size_t& pos) {
  auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
  uint8_t lead = byte(pos);
  if (lead < 0x80) {
    ++pos;
    return lead;
  }
  int length;
  char32_t value;
  uint8_t low = 0x80, high = 0xBF;  // range of the first continuation byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, value = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, value = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    ++pos;
    return std::nullopt;
  }
  size_t i = pos + 1;
  for (int k = 1; k < length; ++k, ++i) {
    uint8_t lo = k == 1 ? low : 0x80, hi = k == 1 ? high : 0xBF;
    if (i >= text.size() || byte(i) < lo || byte(i) > hi) {
      pos = i;
      return std::nullopt;
    }
    value = (value << 6) | (byte(i) & 0x3F);
  }
  pos = i;
  return value;
}

}  // namespace

std::optional<std::u32string> decode_utf8(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (size_t pos = 0; pos < text.size();) {
    auto c = next_code_point(text, pos);
    if (!c) return std::nullopt;
    out.push_back(*c);
  }
  return out;
}

bool is_valid_utf8(std::string_view text) {
  for (size_t pos = 0; pos < text.size();) {
    if (!next_code_point(text, pos)) return false;
  }
  return true;
}

std::string utf8_lossy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t pos = 0; pos < text.size();) {
    size_t start = pos;
    if (next_code_point(text, pos)) {
      out.append(text.substr(start, pos - start));
    } else {
      append_utf8(out, 0xFFFD);
    }
  }
  return out;
}

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool is_control_char(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

std::string strip_control_chars(std::string_view text) {
  std::string out;
  const std::string valid = utf8_lossy(text);
  for (size_t pos = 0; pos < valid.size();) {
    const size_t start = pos;
    const auto c = next_code_point(valid, pos);
    if (c && is_control_char(*c)) {
      out += ' ';
    } else {
      out.append(valid, start, pos - start);
    }
  }
  return out;
}

std::string utf8_first_characters(std::string_view text, size_t count) {
  std::optional<std::u32string> decoded = decode_utf8(text);
  if (!decoded) return std::string(text.substr(0, count));
  if (decoded->size() <= count) return std::string(text);
  std::string out;
  for (size_t i = 0; i < count; ++i) append_utf8(out, (*decoded)[i]);
  return out;
}

std::string_view utf8_prefix_within(std::string_view text, size_t bytes) {
  size_t end = 0;
  for (size_t pos = 0; pos < text.size();) {
    (void)next_code_point(text, pos);
    if (pos > bytes) break;
    end = pos;
  }
  return text.substr(0, end);
}

std::string_view utf8_suffix_within(std::string_view text, size_t bytes) {
  if (text.size() <= bytes) return text;
  size_t begin = text.size() - bytes;
  // A continuation byte cannot start a character: move on to the next one that can.
  while (begin < text.size() && (static_cast<unsigned char>(text[begin]) & 0xC0) == 0x80) ++begin;
  return text.substr(begin);
}

std::string_view trim_unicode_white_space(std::string_view text) {
  size_t begin = 0, end = text.size();
  // Leading: decode forward and stop at the first character that is not white space.
  for (size_t pos = 0; pos < text.size();) {
    size_t start = pos;
    auto c = next_code_point(text, pos);
    if (!c || !is_unicode_white_space(*c)) {
      begin = start;
      break;
    }
    begin = pos;
  }
  if (begin == text.size()) return {};
  // Trailing: decode from `begin` and remember where the last non-space character ended.
  size_t last_end = begin;
  for (size_t pos = begin; pos < text.size();) {
    auto c = next_code_point(text, pos);
    if (!c || !is_unicode_white_space(*c)) last_end = pos;
  }
  end = last_end;
  return text.substr(begin, end - begin);
}

std::vector<std::string_view> split_unicode_white_space(std::string_view text) {
  std::vector<std::string_view> words;
  size_t word_start = std::string_view::npos;
  for (size_t pos = 0; pos < text.size();) {
    size_t start = pos;
    auto c = next_code_point(text, pos);
    bool space = c && is_unicode_white_space(*c);
    if (space && word_start != std::string_view::npos) {
      words.push_back(text.substr(word_start, start - word_start));
      word_start = std::string_view::npos;
    } else if (!space && word_start == std::string_view::npos) {
      word_start = start;
    }
  }
  if (word_start != std::string_view::npos) words.push_back(text.substr(word_start));
  return words;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

}  // namespace lanternwick
