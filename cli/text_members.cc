#include "cli/text_members.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/json/json_writer.h"
#include "base/secret_shape.h"
#include "base/unix_time.h"

namespace lanternwick {
namespace {

// The last word, or the last two joined by "_", of a member that never shows.
constexpr std::array<std::string_view, 14> kHiddenEndings = {
    "token",      "secret",       "secrets",     "credential", "credentials", "capability", "capabilities",
    "password",   "passphrase",   "cookie",      "oauth",      "private_key", "api_key",    "secret_key"};
// ... and of a member that always shows. A digest is the hash of what an answer lists (a restart
// plan's sessions), which the person copies into the next command; it holds no secret.
constexpr std::array<std::string_view, 23> kShownEndings = {
    "name",  "names",  "pool",      "pools",       "group",  "groups", "folder", "folders",
    "directory", "directories", "file", "files", "path", "paths",  "id",     "ids",
    "email", "emails", "signer",    "signers",     "public_key", "sender_key", "digest"};
// A number of seconds since 1970.
constexpr std::array<std::string_view, 3> kTimeEndings = {"at", "until", "since"};
// Later than this a time is in milliseconds (in seconds it would be past the year 5000).
constexpr int64_t kLatestSeconds = 100'000'000'000;

bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }

// The words of a member's name, in lower case: "expiresAt" and "expires_at" are "expires", "at".
std::vector<std::string> words_of(std::string_view name) {
  std::vector<std::string> words(1);
  char before = '\0';
  for (char c : name) {
    if (c == '_' || c == '-' || c == '.' || c == ' ') {
      if (!words.back().empty()) words.emplace_back();
    } else {
      if (is_upper(c) && !is_upper(before) && !words.back().empty()) words.emplace_back();
      words.back().push_back(is_upper(c) ? static_cast<char>(c - 'A' + 'a') : c);
    }
    before = c;
  }
  if (words.back().empty()) words.pop_back();
  return words;
}

template <size_t N>
bool ends_with_one_of(const std::vector<std::string>& words, const std::array<std::string_view, N>& endings) {
  if (words.empty()) return false;
  const std::string last = words.back();
  const std::string last_two = words.size() >= 2 ? words[words.size() - 2] + "_" + last : std::string();
  for (std::string_view ending : endings) {
    if (ending == last || ending == last_two) return true;
  }
  return false;
}

bool is_time(const std::vector<std::string>& words) {
  return ends_with_one_of(words, kTimeEndings) || (words.size() == 1 && words[0] == "now");
}

enum class Money { none, micros, cents, dollars };

Money money_of(const std::vector<std::string>& words) {
  if (words.empty()) return Money::none;
  if (words.back() == "micros") return Money::micros;
  if (words.back() == "cents") return Money::cents;
  if (words.back() == "usd") return Money::dollars;
  return Money::none;
}

constexpr int64_t kMicrosPerCent = 10'000;

std::string money_text(int64_t micros) {
  const bool negative = micros < 0;
  const uint64_t size = negative ? 0 - static_cast<uint64_t>(micros) : static_cast<uint64_t>(micros);
  const uint64_t cents = size / 10'000 + (size % 10'000 >= 5'000 ? 1 : 0);
  const std::string sign = negative ? "-" : "";
  if (size > 0 && cents == 0) return sign + "<$0.01";
  const uint64_t rest = cents % 100;
  return sign + "$" + std::to_string(cents / 100) + (rest < 10 ? ".0" : ".") + std::to_string(rest);
}

std::string number_text(const std::vector<std::string>& words, const json::Value& value) {
  int64_t whole = 0;
  if (is_time(words) && value.get_i64(whole)) return utc_time_text(whole >= kLatestSeconds ? whole / 1000 : whole);
  switch (money_of(words)) {
    case Money::micros:
      if (value.get_i64(whole)) return money_text(whole);
      break;
    case Money::cents:
      if (value.get_i64(whole) && whole <= INT64_MAX / kMicrosPerCent && whole >= INT64_MIN / kMicrosPerCent) {
        return money_text(whole * kMicrosPerCent);
      }
      break;
    case Money::dollars: {
      double dollars = 0;
      if (value.get_double(dollars) && std::isfinite(dollars) && std::fabs(dollars) < 1e12) {
        return money_text(std::llround(dollars * 1e6));
      }
      break;
    }
    case Money::none:
      break;
  }
  return json::write_value(value);
}

// Longest first, so that a folder inside another one's path is never set apart before it.
std::vector<std::string>& shown_folders() {
  static std::vector<std::string> folders;
  return folders;
}

// Whether `c` may stand right after a shown folder's path: the path is whole there.
bool ends_shown_path(char c) {
  const bool token = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
                     c == '-' || c == '=' || c == '_' || c == '.';
  return !token;
}

}  // namespace

void set_shown_folders(std::vector<std::string> paths) {
  std::erase_if(paths, [](const std::string& path) { return path.size() < 2 || path.front() != '/'; });
  std::sort(paths.begin(), paths.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  shown_folders() = std::move(paths);
}

bool hidden_by_shape(std::string_view text) {
  std::string rest(text);
  for (const std::string& folder : shown_folders()) {
    for (size_t at = rest.find(folder); at != std::string::npos; at = rest.find(folder, at + 1)) {
      const size_t end = at + folder.size();
      if (end < rest.size() && !ends_shown_path(rest[end])) continue;
      rest.replace(at, folder.size(), " ");
    }
  }
  return looks_like_secret(rest);
}

MemberShown member_shown(std::string_view name) {
  // An environment's variable names are the environment's own words, not the answer's: their
  // values (often the command that prints a key) show unless they look like a key.
  if (std::none_of(name.begin(), name.end(), [](char c) { return c >= 'a' && c <= 'z'; })) return MemberShown::by_shape;
  const std::vector<std::string> words = words_of(name);
  if (ends_with_one_of(words, kHiddenEndings)) return MemberShown::hidden;
  if (ends_with_one_of(words, kShownEndings)) return MemberShown::shown;
  return MemberShown::by_shape;
}

json::Value without_secrets(std::string_view name, const json::Value& value) {
  if (value.is_string()) {
    const bool hidden = member_shown(name) == MemberShown::by_shape && hidden_by_shape(value.as_string());
    return hidden ? json::Value::string("(hidden)") : value;
  }
  if (value.is_array()) {
    json::Value::Items items;
    for (const json::Value& item : value.items()) items.push_back(without_secrets(name, item));
    return json::Value::array(std::move(items));
  }
  if (!value.is_object()) return value;
  json::Value::Members members;
  for (const auto& member : value.members()) {
    if (member_shown(member.key) == MemberShown::hidden) continue;
    members.push_back({member.key, without_secrets(member.key, member.value)});
  }
  return json::Value::object(std::move(members));
}

std::string member_label(std::string_view name) {
  const std::vector<std::string> words = words_of(name);
  if (money_of(words) == Money::none) return std::string(name);
  if (words.size() < 2) return "amount";  // a name that is only its unit: "cents"
  const std::string_view unit = words.back();
  // The unit as written: "cost_micros" or "costMicros".
  return std::string(name.substr(0, name.size() - unit.size() - (is_upper(name[name.size() - unit.size()]) ? 0 : 1)));
}

std::string member_text(std::string_view name, const json::Value& value) {
  if (value.is_null()) return "-";
  if (value.is_bool()) return value.as_bool() ? "yes" : "no";
  if (value.is_number()) return number_text(words_of(name), value);
  const MemberShown shown = member_shown(name);
  if (value.is_string()) {
    const std::string& text = value.as_string();
    if (text.empty()) return "\"\"";
    if (shown == MemberShown::hidden || (shown == MemberShown::by_shape && hidden_by_shape(text))) return "(hidden)";
    return one_line(text);
  }
  if (value.is_array() ? value.items().empty() : value.members().empty()) return "none";
  if (shown == MemberShown::hidden) return "(hidden)";
  std::string text;
  if (value.is_array()) {
    for (const json::Value& item : value.items()) text += (text.empty() ? "" : ", ") + member_text(name, item);
    return text;
  }
  for (const auto& member : value.members()) {
    text += (text.empty() ? "" : ", ") + member_label(member.key) + " " + member_text(member.key, member.value);
  }
  return text;
}

std::string utc_time_text(int64_t seconds) {
  const std::optional<std::string> stamp = format_unix_time(seconds);  // YYYY-MM-DDTHH:MM:SSZ
  if (!stamp) return std::to_string(seconds);
  return stamp->substr(0, 10) + " " + stamp->substr(11, 5) + " UTC";
}

std::string one_line(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) out.push_back(static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? ' ' : c);
  return out;
}

}  // namespace lanternwick
