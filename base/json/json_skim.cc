#include "base/json/json_skim.h"

#include <charconv>
#include <cstring>

namespace lanternwick::json {
namespace {

constexpr size_t kNone = std::string_view::npos;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t skip_space(std::string_view text, size_t at) {
  while (at < text.size() && is_space(text[at])) ++at;
  return at;
}

// Just past the string that opens at `at`, or none when it does not close. A quote closes it
// unless an odd run of backslashes escapes it.
size_t past_string(std::string_view text, size_t at) {
  for (size_t from = at + 1; from < text.size();) {
    const void* found = std::memchr(text.data() + from, '"', text.size() - from);
    if (found == nullptr) return kNone;
    const size_t quote = static_cast<size_t>(static_cast<const char*>(found) - text.data());
    size_t backslashes = 0;
    while (quote - backslashes > at + 1 && text[quote - backslashes - 1] == '\\') ++backslashes;
    if (backslashes % 2 == 0) return quote + 1;
    from = quote + 1;
  }
  return kNone;
}

// Just past the value that starts at `at`, or none when its strings or brackets do not close.
size_t past_value(std::string_view text, size_t at) {
  if (at >= text.size()) return kNone;
  if (text[at] == '"') return past_string(text, at);
  if (text[at] != '{' && text[at] != '[') {
    size_t i = at;
    while (i < text.size() && text[i] != ',' && text[i] != '}' && text[i] != ']' && !is_space(text[i])) ++i;
    return i == at ? kNone : i;
  }
  size_t depth = 0;
  for (size_t i = at; i < text.size(); ++i) {
    switch (text[i]) {
      case '"':
        i = past_string(text, i);
        if (i == kNone) return i;
        --i;
        break;
      case '{':
      case '[':
        ++depth;
        break;
      case '}':
      case ']':
        if (--depth == 0) return i + 1;
        break;
      default:
        break;
    }
  }
  return kNone;
}

}  // namespace

std::optional<std::vector<SkimmedMember>> skim_object(std::string_view text) {
  std::vector<SkimmedMember> members;
  if (!skim_members(text, [&](const SkimmedMember& member) { members.push_back(member); })) return std::nullopt;
  return members;
}

bool skim_members(std::string_view text, const std::function<void(const SkimmedMember&)>& visit) {
  size_t at = skip_space(text, 0);
  if (at == text.size() || text[at] != '{') return false;
  at = skip_space(text, at + 1);
  if (at < text.size() && text[at] == '}') return skip_space(text, at + 1) == text.size();
  for (;;) {
    if (at == text.size() || text[at] != '"') return false;
    const size_t name_end = past_string(text, at);
    if (name_end == kNone) return false;
    const std::string_view name = text.substr(at + 1, name_end - at - 2);
    if (name.find('\\') != std::string_view::npos) return false;
    at = skip_space(text, name_end);
    if (at == text.size() || text[at] != ':') return false;
    at = skip_space(text, at + 1);
    const size_t value_end = past_value(text, at);
    if (value_end == kNone) return false;
    visit(SkimmedMember{name, text.substr(at, value_end - at)});
    at = skip_space(text, value_end);
    if (at == text.size()) return false;
    if (text[at] == '}') return skip_space(text, at + 1) == text.size();
    if (text[at] != ',') return false;
    at = skip_space(text, at + 1);
  }
}

std::optional<uint64_t> skimmed_count(std::string_view value) {
  if (value == "-0") return 0;  // an integer zero, as the strict reader keeps it
  if (value.empty() || (value.size() > 1 && value[0] == '0')) return std::nullopt;
  uint64_t count = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), count);
  if (ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
  return count;
}

std::optional<std::string_view> skimmed_plain_string(std::string_view value) {
  if (value.size() < 2 || value.front() != '"' || value.back() != '"') return std::nullopt;
  const std::string_view content = value.substr(1, value.size() - 2);
  for (char c : content) {
    if (c == '\\' || c == '"' || static_cast<unsigned char>(c) < 0x20) return std::nullopt;
  }
  return content;
}

}  // namespace lanternwick::json
