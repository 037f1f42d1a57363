#include "core/rules/event_history.h"

#include <algorithm>
#include <array>
#include <initializer_list>

namespace lanternwick {
namespace {

constexpr std::array<std::string_view, 12> kErrorDetails = {
    "4xx", "5xx", "failed", "timeout", "aborted", "rejected", "unavailable", "rate_limited", "unauthorized",
    "network_error", "upstream_error", "connection_failed"};

std::string_view text_member(const json::Value& event, std::string_view key) {
  if (!event.is_object()) return {};
  const json::Value* v = event.find(key);
  if (v == nullptr || !v->is_string()) return {};
  return v->as_string();
}

}  // namespace

std::string route_key(Provider provider, std::string_view pool) {
  std::string key(provider_name(provider));
  key += ':';
  key += pool;
  return key;
}

void push_event(Snapshot& snapshot, std::string_view action, const std::optional<std::string>& account_id,
                std::string_view detail, const Clock& clock) {
  bool full = snapshot.events.size() >= kMaxEvents;
  snapshot.events.push_back(Event{clock.unix_now_secs(), std::string(action), account_id, std::string(detail)});
  if (full) snapshot.events.erase(snapshot.events.begin());
}

bool is_error_detail(std::string_view detail) {
  return std::find(kErrorDetails.begin(), kErrorDetails.end(), detail) != kErrorDetails.end();
}

std::string_view activity_kind_of_action(std::string_view action) {
  struct Row {
    std::string_view kind;
    std::initializer_list<std::string_view> actions;
  };
  static const Row kRows[] = {
      {"sign_ins", {"login", "kimi_account", "account_added"}},
      {"switches", {"rotation", "fallback", "activation", "account_selected"}},
      {"groups", {"project", "project_rule", "balancing"}},
      {"moves", {"machine", "assignment"}},
  };
  for (const auto& row : kRows) {
    if (std::find(row.actions.begin(), row.actions.end(), action) != row.actions.end()) return row.kind;
  }
  return "other";
}

std::vector<std::string> activity_kinds_present(const std::vector<json::Value>& events) {
  static constexpr std::array<std::string_view, 6> kKinds = {"switches", "sign_ins", "groups",
                                                             "moves",    "errors",   "other"};
  std::vector<std::string> present;
  for (std::string_view kind : kKinds) {
    bool found = std::any_of(events.begin(), events.end(), [&](const json::Value& event) {
      if (kind == "errors") return is_error_detail(text_member(event, "detail"));
      return activity_kind_of_action(text_member(event, "action")) == kind;
    });
    if (found) present.emplace_back(kind);
  }
  return present;
}

}  // namespace lanternwick
