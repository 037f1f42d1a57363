#include "base/json/json_skim.h"

#include <array>
#include <charconv>
#include <cstring>

namespace lanternwick::json {
namespace {

// What a byte can be to the skim. JSON's white space is four bytes; a scalar runs to a comma, a
// closing bracket or white space.
enum ByteClass : uint8_t { kSpace = 1, kQuote = 2, kOpen = 4, kClose = 8, kEndsScalar = 16 };
constexpr std::array<uint8_t, 256> kByteClasses = [] {
  std::array<uint8_t, 256> classes{};
  for (unsigned char c : {' ', '\t', '\n', '\r'}) classes[c] = kSpace | kEndsScalar;
  classes['"'] = kQuote;
  classes['{'] = classes['['] = kOpen;
  classes['}'] = classes[']'] = kClose | kEndsScalar;
  classes[','] = kEndsScalar;
  return classes;
}();

uint8_t byte_class(char c) { return kByteClasses[static_cast<unsigned char>(c)]; }

// One pass over a text, by pointer. Besides the text it keeps how far the last look for a
// backslash found none: a compact answer holds few backslashes or none, so one search tells every
// name and closing quote in that stretch that no escape touches it. A look reaches at most 512
// bytes past the string it starts at, so the long string of a model's text is not searched a
// second time. Every step returns null where the text ends too soon or breaks the frame.
class Skim {
 public:
  explicit Skim(std::string_view text) : end_(text.data() + text.size()), clear_until_(text.data()) {}

  const char* end() const { return end_; }

  const char* skip_space(const char* at) const {
    while (at != end_ && (byte_class(*at) & kSpace) != 0) ++at;
    return at;
  }

  // Just past the string whose opening quote is at `at`, or null when it does not close. A quote
  // closes it unless an odd run of backslashes escapes it. With `escaped`, also whether its
  // content holds a backslash.
  const char* past_string(const char* at, bool* escaped = nullptr) {
    const char* const content = at + 1;
    if (clear_until_ <= content) {
      const char* const look_end = end_ - content > kLookAhead ? content + kLookAhead : end_;
      const void* found = std::memchr(content, '\\', static_cast<size_t>(look_end - content));
      clear_until_ = found == nullptr ? look_end : static_cast<const char*>(found);
    }
    for (const char* from = content; from < end_;) {
      const auto* quote = static_cast<const char*>(std::memchr(from, '"', static_cast<size_t>(end_ - from)));
      if (quote == nullptr) return nullptr;
      if (quote < clear_until_) {
        if (escaped != nullptr) *escaped = false;
        return quote + 1;
      }
      const char* run = quote;
      while (run > content && run[-1] == '\\') --run;
      if ((quote - run) % 2 == 0) {
        if (escaped != nullptr) {
          *escaped = std::memchr(content, '\\', static_cast<size_t>(quote - content)) != nullptr;
        }
        return quote + 1;
      }
      from = quote + 1;
    }
    return nullptr;
  }

  // Just past the value that starts at `at`, or null when its strings or brackets do not close.
  const char* past_value(const char* at) {
    if (at == end_) return nullptr;
    const uint8_t first = byte_class(*at);
    if ((first & kQuote) != 0) return past_string(at);
    if ((first & kOpen) == 0) {
      const char* scalar_end = at;
      while (scalar_end != end_ && (byte_class(*scalar_end) & kEndsScalar) == 0) ++scalar_end;
      return scalar_end == at ? nullptr : scalar_end;
    }
    size_t depth = 1;
    for (const char* i = at + 1;; ++i) {
      while (i != end_ && (byte_class(*i) & (kQuote | kOpen | kClose)) == 0) ++i;
      if (i == end_) return nullptr;
      const uint8_t found = byte_class(*i);
      if ((found & kQuote) != 0) {
        i = past_string(i);
        if (i == nullptr) return nullptr;
        --i;
      } else if ((found & kOpen) != 0) {
        ++depth;
      } else if (--depth == 0) {
        return i + 1;
      }
    }
  }

 private:
  static constexpr ptrdiff_t kLookAhead = 512;

  const char* end_;
  // No backslash lies between the start of the last string that looked and this place.
  const char* clear_until_;
};

}  // namespace

std::optional<std::vector<SkimmedMember>> skim_object(std::string_view text) {
  std::vector<SkimmedMember> members;
  if (!skim_members(text, [&](const SkimmedMember& member) { members.push_back(member); })) return std::nullopt;
  return members;
}

bool skim_members(std::string_view text, MemberVisitor visit) {
  Skim skim(text);
  const char* const end = skim.end();
  const char* at = skim.skip_space(text.data());
  if (at == end || *at != '{') return false;
  at = skim.skip_space(at + 1);
  if (at != end && *at == '}') return skim.skip_space(at + 1) == end;
  for (;;) {
    if (at == end || *at != '"') return false;
    bool escaped = false;
    const char* const name_end = skim.past_string(at, &escaped);
    if (name_end == nullptr || escaped) return false;
    const std::string_view name(at + 1, static_cast<size_t>(name_end - at - 2));
    at = skim.skip_space(name_end);
    if (at == end || *at != ':') return false;
    at = skim.skip_space(at + 1);
    const char* const value_end = skim.past_value(at);
    if (value_end == nullptr) return false;
    visit(SkimmedMember{name, std::string_view(at, static_cast<size_t>(value_end - at))});
    at = skim.skip_space(value_end);
    if (at == end) return false;
    if (*at == '}') return skim.skip_space(at + 1) == end;
    if (*at != ',') return false;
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
