#include "core/logins/sign_in_failure.h"

#include <algorithm>
#include <vector>

#include "base/secret_shape.h"
#include "base/utf8.h"
#include "core/files/private_storage.h"
#include "core/logins/sign_in_folders.h"

namespace lanternwick {
namespace {

constexpr std::string_view kCodePrompt = "Paste code here if prompted > ";
constexpr std::string_view kHidden = "[hidden]";
constexpr std::string_view kCut = "…";
// A word this long that mixes letters and digits is taken for a code or a token.
constexpr size_t kLongMixedWord = 16;

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The pieces of `text` between line feeds and carriage returns: a carriage return sends the
// terminal back to the line's start, so what follows it is a line of its own.
std::vector<std::string_view> screen_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '\n' || text[i] == '\r') {
      lines.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return lines;
}

// `line` without terminal escape sequences: a control sequence (ESC "[" up to its final byte), an
// operating system command (ESC "]" up to BEL or ESC "\"), or ESC and the one byte after it.
std::string without_escapes(std::string_view line) {
  std::string out;
  size_t i = 0;
  while (i < line.size()) {
    if (line[i] != '\x1b') {
      out.push_back(line[i++]);
      continue;
    }
    size_t j = i + 2;
    if (i + 1 < line.size() && line[i + 1] == '[') {
      while (j < line.size() && !(line[j] >= 0x40 && line[j] <= 0x7e)) ++j;
      i = std::min(j + 1, line.size());
    } else if (i + 1 < line.size() && line[i + 1] == ']') {
      while (j < line.size() && line[j] != '\x07' && !(line[j] == '\x1b' && j + 1 < line.size() && line[j + 1] == '\\')) ++j;
      i = j >= line.size() ? j : line[j] == '\x07' ? j + 1 : j + 2;
    } else {
      i = std::min(j, line.size());
    }
  }
  return out;
}

// A word without the punctuation around it: opening marks before, closing marks after. A "[" stays
// in the word, where it may open an IPv6 address.
struct WordParts {
  std::string_view before, core, after;
};

WordParts parts_of(std::string_view word) {
  constexpr std::string_view kOpening = "(<\"'";
  constexpr std::string_view kClosing = ".,;:!?)]}>\"'";
  size_t start = 0;
  while (start < word.size() && kOpening.find(word[start]) != std::string_view::npos) ++start;
  size_t end = word.size();
  while (end > start && kClosing.find(word[end - 1]) != std::string_view::npos) --end;
  return {word.substr(0, start), word.substr(start, end - start), word.substr(end)};
}

// An IPv4 address, an IPv6 address, or any host followed by ":" and a port.
bool is_network_address(std::string_view core) {
  const size_t colon = core.rfind(':');
  if (colon != std::string_view::npos && colon + 1 < core.size() &&
      std::all_of(core.begin() + static_cast<std::ptrdiff_t>(colon) + 1, core.end(), is_ascii_digit)) {
    return true;
  }
  const auto count = [&](char c) { return std::count(core.begin(), core.end(), c); };
  if (count(':') >= 2 && std::all_of(core.begin(), core.end(), [](char c) { return is_hex(c) || c == ':' || c == '.'; })) {
    return true;
  }
  return count('.') == 3 && std::all_of(core.begin(), core.end(), [](char c) { return is_ascii_digit(c) || c == '.'; });
}

bool may_be_address_or_secret(std::string_view core) {
  if (core.empty()) return false;
  if (core.find_first_of("/\\@#=") != std::string_view::npos) return true;
  if (is_network_address(core) || looks_like_secret(core)) return true;
  const bool letters = std::any_of(core.begin(), core.end(), is_ascii_letter);
  const bool digits = std::any_of(core.begin(), core.end(), is_ascii_digit);
  return letters && digits && core.size() >= kLongMixedWord;
}

// The reason after the prefix, cleaned word by word.
std::string cleaned_reason(std::string_view reason) {
  const std::string plain = strip_control_chars(reason);
  std::string out;
  for (std::string_view word : split_unicode_white_space(plain)) {
    if (!out.empty()) out += ' ';
    const WordParts parts = parts_of(word);
    // The whole word too: an unsigned web token ends in its own ".", which the core leaves out.
    if (may_be_address_or_secret(parts.core) || looks_like_secret(word)) {
      out += std::string(parts.before) + std::string(kHidden) + std::string(parts.after);
    } else {
      out += word;
    }
  }
  return out;
}

// `text` cut to `limit` characters, its last one "…" when it was longer.
std::string within_characters(const std::string& text, size_t limit) {
  size_t characters = 0;
  size_t cut_at = std::string::npos;
  for (size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (characters == limit - 1) cut_at = i;
    if (++characters > limit) return text.substr(0, cut_at) + std::string(kCut);
  }
  return text;
}

// The reason of a line in the program's error form, or none.
std::optional<std::string_view> reason_of(std::string_view line) {
  line = trim_unicode_white_space(line);
  if (line.starts_with(kCodePrompt)) line.remove_prefix(kCodePrompt.size());
  if (!line.starts_with(kSignInFailurePrefix)) return std::nullopt;
  return line.substr(kSignInFailurePrefix.size());
}

}  // namespace

std::optional<std::string> sign_in_failure_line(std::string_view log) {
  const std::string text = utf8_lossy(log);
  const std::vector<std::string_view> lines = screen_lines(text);
  for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
    const std::string plain = without_escapes(*line);
    const std::optional<std::string_view> reason = reason_of(plain);
    if (!reason) continue;
    const std::string cleaned = cleaned_reason(*reason);
    if (cleaned.empty()) continue;
    return within_characters(std::string(kSignInFailurePrefix) + cleaned, kSignInFailureLimit);
  }
  return std::nullopt;
}

std::optional<std::string> read_sign_in_failure(const std::filesystem::path& folder) {
  Result<std::string> log = read_private_file((folder / "login.log").string(), kSignInFileLimit);
  if (!log.ok()) return std::nullopt;
  return sign_in_failure_line(*log);
}

}  // namespace lanternwick
