#include "app/commands/event_commands.h"

#include <algorithm>
#include <array>
#include <vector>

#include "app/commands/service_slot.h"
#include "core/rules/event_history.h"
#include "runtime/executor/operation_runner.h"

namespace lanternwick {
namespace {

constexpr size_t kDefaultPage = 50;
constexpr int64_t kLargestPage = 500;
constexpr std::array<std::string_view, 6> kKinds = {"switches", "sign_ins", "groups", "moves", "errors", "other"};

// The first of `names` present and not null.
const json::Value* argument(const json::Value& args, std::initializer_list<std::string_view> names) {
  if (!args.is_object()) return nullptr;
  for (std::string_view name : names) {
    const json::Value* value = args.find(name);
    if (value != nullptr && !value->is_null()) return value;
  }
  return nullptr;
}

const std::string* text_member(const json::Value& event, std::string_view key) {
  const json::Value* member = event.is_object() ? event.find(key) : nullptr;
  return member != nullptr && member->is_string() ? &member->as_string() : nullptr;
}

// Its "at" in Unix seconds; 0 when missing or no signed 64-bit integer.
int64_t event_time(const json::Value& event) {
  const json::Value* at = event.is_object() ? event.find("at") : nullptr;
  int64_t seconds = 0;
  if (at == nullptr || !at->get_i64(seconds)) return 0;
  return seconds;
}

bool of_kind(const json::Value& event, std::string_view kind) {
  if (kind == "errors") {
    const std::string* detail = text_member(event, "detail");
    return detail != nullptr && is_error_detail(*detail);
  }
  const std::string* action = text_member(event, "action");
  return activity_kind_of_action(action ? std::string_view(*action) : std::string_view()) == kind;
}

Task<CommandAnswer> events(json::Value raw, AppContext app) {
  Result<EventsQuery> query = read_events_query(raw);
  if (!query.ok()) co_return query.error();
  auto service = co_await app.slot->ensure_account_service();
  if (!service.ok()) co_return service.error();
  std::shared_ptr<RuntimeState> runtime = std::move(*service);
  Operation snapshot(op::Snapshot{});
  CommandAnswer answer = co_await run_window_operation(std::move(snapshot), std::move(runtime));
  if (!answer.ok()) co_return answer.error();
  co_return events_page(*answer, *query);
}

const CommandRow kRows[] = {
    {"events", CommandKind::task, nullptr, nullptr, nullptr, nullptr, events},
};

}  // namespace

std::span<const CommandRow> event_command_rows() { return kRows; }

Result<EventsQuery> read_events_query(const json::Value& args) {
  EventsQuery query;
  auto text = [&](std::initializer_list<std::string_view> names, std::optional<std::string>& out) {
    const json::Value* value = argument(args, names);
    if (value == nullptr) return true;
    if (!value->is_string()) return false;
    out = value->as_string();
    return true;
  };
  // Written as an integer: no fraction, no exponent.
  auto whole = [&](std::string_view name, std::optional<int64_t>& out) {
    const json::Value* value = argument(args, {name});
    if (value == nullptr) return true;
    int64_t n = 0;
    if (!value->is_integer() || !value->get_i64(n)) return false;
    out = n;
    return true;
  };
  if (!text({"kind"}, query.kind) || !text({"account_id", "accountId"}, query.account) ||
      !whole("before", query.before) || !whole("limit", query.limit)) {
    return Error{kEventsArgs};
  }
  return query;
}

Result<json::Value> events_page(const json::Value& snapshot, const EventsQuery& query) {
  if (query.kind && std::find(kKinds.begin(), kKinds.end(), *query.kind) == kKinds.end()) return Error{kEventsKind};
  const size_t page_size =
      query.limit ? static_cast<size_t>(std::clamp<int64_t>(*query.limit, 1, kLargestPage)) : kDefaultPage;
  const json::Value* listed = snapshot.is_object() ? snapshot.find("events") : nullptr;
  static const std::vector<json::Value> kNone;
  const std::vector<json::Value>& all = listed != nullptr && listed->is_array() ? listed->items() : kNone;

  json::Value::Items kinds;
  for (const std::string& kind : activity_kinds_present(all)) kinds.push_back(json::Value::string(kind));

  std::vector<const json::Value*> kept;
  for (const json::Value& event : all) {
    if (query.kind && !of_kind(event, *query.kind)) continue;
    if (query.account) {
      const std::string* account = text_member(event, "account_id");
      if (account == nullptr || *account != *query.account) continue;
    }
    if (query.before && event_time(event) >= *query.before) continue;
    kept.push_back(&event);
  }
  // Newest first; of one second, the later kept event first.
  std::reverse(kept.begin(), kept.end());
  std::stable_sort(kept.begin(), kept.end(),
                   [](const json::Value* a, const json::Value* b) { return event_time(*a) > event_time(*b); });

  size_t n = std::min(page_size, kept.size());
  if (n > 0 && n < kept.size()) {
    const int64_t last = event_time(*kept[n - 1]);
    while (n < kept.size() && event_time(*kept[n]) == last) ++n;
  }
  json::Value::Items page;
  for (size_t i = 0; i < n; ++i) page.push_back(*kept[i]);
  json::Value next = n < kept.size() ? json::Value::signed_integer(event_time(*kept[n - 1])) : json::Value::null();
  return json::Value::object({{"events", json::Value::array(std::move(page))},
                              {"next_before", std::move(next)},
                              {"kinds", json::Value::array(std::move(kinds))}});
}

}  // namespace lanternwick
