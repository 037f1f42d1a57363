#include "core/log/event_problem.h"

#include <algorithm>
#include <array>
#include <variant>

namespace lanternwick {
namespace {

// Events that are problems whatever their fields say.
constexpr std::array<std::string_view, 14> kAlwaysProblems = {
    "hard_exit",          "vault_slow",          "control_slow",           "owner_crashed",
    "pass_panicked",      "control_refused",     "dispatch_timeout",       "renderer_problem",
    "transaction_held",   "metadata_write_slow", "usage_holds_unsaved",    "usage_holds_unreadable",
    "external_file_refused", "analytics_state_unwritable",
};

constexpr std::array<std::string_view, 9> kUsageCheckFailures = {
    "vault", "other", "rejected", "too_large", "no_windows", "http_error", "interrupted", "unreachable", "unavailable",
};

// The failure words of "update_download"; every other event uses them without "partial".
constexpr std::array<std::string_view, 13> kFailureWords = {
    "failed",         "unsaved",        "partial",         "panicked",         "unwritten",
    "unwritable",     "unreadable",     "check_failed",    "install_failed",   "bundle_unknown",
    "download_failed", "signature_failed", "config_unreadable",
};

template <size_t N>
bool contains(const std::array<std::string_view, N>& words, std::string_view word) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

const std::string* text_of(const EventField& field) { return std::get_if<std::string>(&field.value); }

}  // namespace

bool is_event_word(std::string_view text) {
  if (text.empty() || text.size() > 48 || !(text[0] >= 'a' && text[0] <= 'z')) return false;
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
}

std::optional<EventProblem> runtime_event_kind_name(std::string_view event, std::span<const EventField> fields) {
  std::optional<std::string> code;
  if (contains(kAlwaysProblems, event)) {
    code = "logged";
    for (const EventField& field : fields) {
      if (const std::string* text = text_of(field)) {
        code = *text;
        break;
      }
    }
  } else {
    auto is_failure = [event](std::string_view word) {
      if (event == "usage_check") return contains(kUsageCheckFailures, word);
      if (event == "update_download") return contains(kFailureWords, word);
      return word != "partial" && contains(kFailureWords, word);
    };
    for (const EventField& field : fields) {
      const std::string* text = text_of(field);
      if (text != nullptr && is_failure(*text)) {
        code = *text;
        break;
      }
    }
  }
  if (!code || !is_event_word(event) || !is_event_word(*code)) return std::nullopt;
  return EventProblem{std::string(event), std::move(*code)};
}

}  // namespace lanternwick
