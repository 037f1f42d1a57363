#include "base/json/json_skim.h"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace lanternwick::json {
namespace {

constexpr size_t kNone = std::string_view::npos;

// JSON's white space is four bytes at or below the space; anything above it is none.
bool is_space(char c) {
  return static_cast<unsigned char>(c) <= ' ' && (c == ' ' || c == '\t' || c == '\n' || c == '\r');
}

// One pass over a text. Besides the text it keeps how far the last look for a backslash found
// none: a compact answer holds few backslashes or none, so one search tells every name and
// closing quote in that stretch that no escape touches it. A look reaches at most 512 bytes past
// the string it starts at, so the long string of a model's text is not searched a second time.
class Skim {
 public:
  explicit Skim(std::string_view text) : text_(text) {}

  size_t size() const { return text_.size(); }
  char operator[](size_t at) const { return text_[at]; }

  size_t skip_space(size_t at) const {
    while (at < text_.size() && is_space(text_[at])) ++at;
    return at;
  }

  // Just past the string that opens at `at`, or none when it does not close. A quote closes it
  // unless an odd run of backslashes escapes it. With `escaped`, also whether its content holds
  // a backslash.
  size_t past_string(size_t at, bool* escaped = nullptr) {
    if (clear_until_ <= at + 1) {
      const size_t end = std::min(text_.size(), at + 1 + kLookAhead);
      const void* found = std::memchr(text_.data() + at + 1, '\\', end - (at + 1));
      clear_until_ = found == nullptr ? end : offset(found);
    }
    for (size_t from = at + 1; from < text_.size();) {
      const void* found = std::memchr(text_.data() + from, '"', text_.size() - from);
      if (found == nullptr) return kNone;
      const size_t quote = offset(found);
      if (quote < clear_until_) {
        if (escaped != nullptr) *escaped = false;
        return quote + 1;
      }
      size_t backslashes = 0;
      while (quote - backslashes > at + 1 && text_[quote - backslashes - 1] == '\\') ++backslashes;
      if (backslashes % 2 == 0) {
        if (escaped != nullptr) *escaped = std::memchr(text_.data() + at + 1, '\\', quote - (at + 1)) != nullptr;
        return quote + 1;
      }
      from = quote + 1;
    }
    return kNone;
  }

  // Just past the value that starts at `at`, or none when its strings or brackets do not close.
  size_t past_value(size_t at) {
    if (at >= text_.size()) return kNone;
    if (text_[at] == '"') return past_string(at);
    if (text_[at] != '{' && text_[at] != '[') {
      size_t i = at;
      while (i < text_.size() && !ends_scalar(text_[i])) ++i;
      return i == at ? kNone : i;
    }
    size_t depth = 0;
    for (size_t i = at; i < text_.size(); ++i) {
      switch (text_[i]) {
        case '"':
          i = past_string(i);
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

 private:
  static constexpr size_t kLookAhead = 512;

  static bool ends_scalar(char c) { return c == ',' || c == '}' || c == ']' || is_space(c); }
  size_t offset(const void* found) const { return static_cast<size_t>(static_cast<const char*>(found) - text_.data()); }

  std::string_view text_;
  // No backslash lies between the start of the last string that looked and this place.
  size_t clear_until_ = 0;
};

}  // namespace

std::optional<std::vector<SkimmedMember>> skim_object(std::string_view text) {
  std::vector<SkimmedMember> members;
  if (!skim_members(text, [&](const SkimmedMember& member) { members.push_back(member); })) return std::nullopt;
  return members;
}

bool skim_members(std::string_view text, const std::function<void(const SkimmedMember&)>& visit) {
  Skim skim(text);
  size_t at = skim.skip_space(0);
  if (at == skim.size() || skim[at] != '{') return false;
  at = skim.skip_space(at + 1);
  if (at < skim.size() && skim[at] == '}') return skim.skip_space(at + 1) == skim.size();
  for (;;) {
    if (at == skim.size() || skim[at] != '"') return false;
    bool escaped = false;
    const size_t name_end = skim.past_string(at, &escaped);
    if (name_end == kNone || escaped) return false;
    const std::string_view name = text.substr(at + 1, name_end - at - 2);
    at = skim.skip_space(name_end);
    if (at == skim.size() || skim[at] != ':') return false;
    at = skim.skip_space(at + 1);
    const size_t value_end = skim.past_value(at);
    if (value_end == kNone) return false;
    visit(SkimmedMember{name, text.substr(at, value_end - at)});
    at = skim.skip_space(value_end);
    if (at == skim.size()) return false;
    if (skim[at] == '}') return skim.skip_space(at + 1) == skim.size();
    if (skim[at] != ',') return false;
    at = skim.skip_space(at + 1);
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
