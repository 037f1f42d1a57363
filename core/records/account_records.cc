#include "core/records/account_records.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "core/records/credential.h"
#include "base/utf8.h"

#include "core/records/record_reader.h"
#include "core/records/record_writer.h"

namespace lanternwick {
namespace {

using records::assign;
using records::RecordField;
using records::RecordShape;

constexpr std::array<std::string_view, 2> kProviderNames = {"claude", "codex"};
constexpr std::array<std::string_view, 3> kAccountKindNames = {"api_key", "setup_token", "oauth"};

// An enumeration value: the plain text, or an object whose one key is the text and whose value
// is null.
template <class Enum, size_t N>
Result<Enum> read_enumeration(const json::Value& value, const std::array<std::string_view, N>& names,
                              std::string_view expected) {
  const std::string* word = nullptr;
  if (value.is_string()) {
    word = &value.as_string();
  } else if (value.is_object() && value.members().size() == 1 && value.members()[0].value.is_null()) {
    word = &value.members()[0].key;
  } else {
    return records::type_error(value, expected);
  }
  for (size_t i = 0; i < N; ++i) {
    if (names[i] == *word) return static_cast<Enum>(i);
  }
  return records::unknown_variant(*word, names);
}

constexpr RecordField kAccountFields[] = {
    {"id", true},          {"label", true},      {"provider", true},          {"kind", true},
    {"pool", true},        {"enabled", true},    {"created_at", true},        {"identity", false},
    {"usage", false},      {"external_identity", false}, {"usage_health", false},
};
// The array form needs its first nine values: identity and usage may be null but not left off.
constexpr RecordShape kAccountShape{.name = "Account", .fields = kAccountFields, .least_array_values = 9};

constexpr RecordField kUsageFields[] = {
    {"windows", false}, {"used_percent", true}, {"observed_at", true}, {"resets_at", false}, {"source", true},
};
constexpr RecordShape kUsageShape{.name = "Usage", .fields = kUsageFields};

constexpr RecordField kUsageWindowFields[] = {{"name", true}, {"used_percent", true}, {"resets_at", false}};
// Every record here but `Account` needs all of its values in the array form.
constexpr RecordShape kUsageWindowShape{.name = "UsageWindow", .fields = kUsageWindowFields, .least_array_values = 3};

constexpr RecordField kUsageHealthFields[] = {{"status", true}, {"checked_at", true}, {"next_check_at", true}};
constexpr RecordShape kUsageHealthShape{.name = "UsageHealth", .fields = kUsageHealthFields};

constexpr RecordField kExternalIdentityFields[] = {
    {"account_id", false}, {"organization_id", false}, {"email", false}};
constexpr RecordShape kExternalIdentityShape{
    .name = "ExternalIdentity", .fields = kExternalIdentityFields, .least_array_values = 3};

constexpr RecordField kEventFields[] = {{"at", true}, {"action", true}, {"account_id", false}, {"detail", true}};
constexpr RecordShape kEventShape{.name = "Event", .fields = kEventFields};

Result<UsageWindow> read_usage_window(const json::Value& value) {
  UsageWindow window;
  LW_RETURN_IF_ERROR(records::read_record(value, kUsageWindowShape, [&](size_t field, const json::Value& v) -> Status {
    switch (field) {
      case 0: return records::read_text(v, window.name);
      case 1: return records::read_f64(v, window.used_percent);
      default: return records::read_optional_i64(v, window.resets_at);
    }
  }));
  return window;
}

Result<Usage> read_usage_record(const json::Value& value) {
  Usage usage;
  LW_RETURN_IF_ERROR(records::read_record(value, kUsageShape, [&](size_t field, const json::Value& v) -> Status {
    switch (field) {
      case 0: return assign(read_usage_windows(v), usage.windows);
      case 1: return records::read_f64(v, usage.used_percent);
      case 2: return records::read_i64(v, usage.observed_at);
      case 3: return records::read_optional_i64(v, usage.resets_at);
      default: return records::read_text(v, usage.source);
    }
  }));
  return usage;
}

Result<UsageHealth> read_usage_health_record(const json::Value& value) {
  UsageHealth health;
  LW_RETURN_IF_ERROR(records::read_record(value, kUsageHealthShape, [&](size_t field, const json::Value& v) -> Status {
    switch (field) {
      case 0: return records::read_text(v, health.status);
      case 1: return records::read_i64(v, health.checked_at);
      default: return records::read_i64(v, health.next_check_at);
    }
  }));
  return health;
}

Result<ExternalIdentity> read_external_identity_record(const json::Value& value) {
  ExternalIdentity identity;
  LW_RETURN_IF_ERROR(
      records::read_record(value, kExternalIdentityShape, [&](size_t field, const json::Value& v) -> Status {
        switch (field) {
          case 0: return records::read_optional_text(v, identity.account_id);
          case 1: return records::read_optional_text(v, identity.organization_id);
          default: return records::read_optional_text(v, identity.email);
        }
      }));
  return identity;
}

Result<Event> read_event(const json::Value& value) {
  Event event;
  LW_RETURN_IF_ERROR(records::read_record(value, kEventShape, [&](size_t field, const json::Value& v) -> Status {
    switch (field) {
      case 0: return records::read_i64(v, event.at);
      case 1: return records::read_text(v, event.action);
      case 2: return records::read_optional_text(v, event.account_id);
      default: return records::read_text(v, event.detail);
    }
  }));
  return event;
}

void write_usage_window(json::Writer& w, const UsageWindow& window) {
  w.begin_object();
  w.key("name").string(window.name);
  w.key("used_percent").floating(window.used_percent);
  w.key("resets_at");
  records::write_i64_or_null(w, window.resets_at);
  w.end_object();
}

void write_usage_health(json::Writer& w, const UsageHealth& health) {
  w.begin_object();
  w.key("status").string(health.status);
  w.key("checked_at").integer(health.checked_at);
  w.key("next_check_at").integer(health.next_check_at);
  w.end_object();
}

void write_external_identity(json::Writer& w, const ExternalIdentity& identity) {
  w.begin_object();
  w.key("account_id");
  records::write_text_or_null(w, identity.account_id);
  w.key("organization_id");
  records::write_text_or_null(w, identity.organization_id);
  w.key("email");
  records::write_text_or_null(w, identity.email);
  w.end_object();
}

bool is_percent(double value) { return std::isfinite(value) && value >= 0 && value <= 100; }

bool is_window_name(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
}

bool has_control_char(std::string_view text) {
  auto decoded = decode_utf8(text);
  if (!decoded) return true;
  return std::any_of(decoded->begin(), decoded->end(), is_control_char);
}

struct EventPairs {
  std::initializer_list<std::string_view> actions;
  std::initializer_list<std::string_view> details;
};

// Every pair of action and detail an event may record; "launch" and "login" share their details.
const EventPairs kEventPairs[] = {
    {{"account_added", "account_updated", "account_removed", "account_selected"}, {"success"}},
    {{"activation"}, {"completed", "failed"}},
    {{"agent_key"}, {"saved", "removed"}},
    {{"assignment"}, {"assigned", "override", "cleared"}},
    {{"balancing"}, {"lent", "returned"}},
    {{"delegation"}, {"granted", "restored", "ended", "purged", "surrendered"}},
    {{"fallback"}, {"offered", "failed"}},
    {{"fallback_chain"}, {"set", "cleared"}},
    {{"kimi_account"}, {"added", "removed"}},
    {{"launch", "login"}, {"started", "managed", "isolated", "completed", "cancelled", "failed"}},
    {{"machine"}, {"joined", "left"}},
    {{"organization"}, {"added", "updated", "removed", "assigned"}},
    {{"project"}, {"created", "updated", "removed", "sources"}},
    {{"project_rule"}, {"saved", "paused", "applied", "removed"}},
    {{"proxy"},
     {"started", "stopped", "aborted", "timeout", "rejected", "completed", "connection_failed", "2xx", "3xx", "4xx",
      "5xx"}},
    {{"request"}, {"success", "unauthorized", "rate_limited", "network_error", "upstream_error"}},
    {{"rotation"},
     {"switched", "switched_ahead", "switched_on_limit", "switched_expiring", "failover", "failover_outside",
      "protected_moved", "protected_on_limit", "unusable", "failed"}},
    {{"usage"}, {"observed", "failed", "unavailable"}},
};

}  // namespace

bool is_valid_usage(const Usage& usage) {
  if (usage.windows.size() > 16) return false;
  auto resets_in_time = [&](const std::optional<int64_t>& resets_at) {
    return !resets_at || *resets_at >= usage.observed_at;
  };
  double highest = 0;
  for (size_t i = 0; i < usage.windows.size(); ++i) {
    const UsageWindow& window = usage.windows[i];
    if (!is_window_name(window.name)) return false;
    for (size_t j = 0; j < i; ++j) {
      if (usage.windows[j].name == window.name) return false;
    }
    if (!is_percent(window.used_percent) || !resets_in_time(window.resets_at)) return false;
    highest = i == 0 ? window.used_percent : std::max(highest, window.used_percent);
  }
  if (!usage.windows.empty() && usage.used_percent != highest) return false;
  if (!is_percent(usage.used_percent) || usage.observed_at < 1 || !resets_in_time(usage.resets_at)) return false;
  constexpr std::string_view kSources[] = {"provider", "claude_oauth", "codex_oauth", "response_headers"};
  return std::find(std::begin(kSources), std::end(kSources), usage.source) != std::end(kSources);
}

bool is_valid_external_identity(const ExternalIdentity& identity) {
  if (identity.account_id && !is_valid_account_id(*identity.account_id)) return false;
  if (identity.organization_id && !is_valid_account_id(*identity.organization_id)) return false;
  if (identity.email) {
    const std::string& email = *identity.email;
    if (email.empty() || email.size() > 256 || has_control_char(email)) return false;
  }
  return true;
}

bool is_allowed_event(std::string_view action, std::string_view detail) {
  for (const EventPairs& pairs : kEventPairs) {
    if (std::find(pairs.actions.begin(), pairs.actions.end(), action) != pairs.actions.end()) {
      return std::find(pairs.details.begin(), pairs.details.end(), detail) != pairs.details.end();
    }
  }
  return false;
}

std::string_view provider_name(Provider provider) { return kProviderNames[static_cast<size_t>(provider)]; }

std::string_view account_kind_name(AccountKind kind) { return kAccountKindNames[static_cast<size_t>(kind)]; }

Result<Provider> read_provider(const json::Value& value) {
  return read_enumeration<Provider>(value, kProviderNames, "enum Provider");
}

Result<AccountKind> read_account_kind(const json::Value& value) {
  return read_enumeration<AccountKind>(value, kAccountKindNames, "enum AccountKind");
}

Result<Account> read_account(const json::Value& value) {
  Account account;
  LW_RETURN_IF_ERROR(records::read_record(value, kAccountShape, [&](size_t field, const json::Value& v) -> Status {
    switch (field) {
      case 0: return records::read_text(v, account.id);
      case 1: return records::read_text(v, account.label);
      case 2: return assign(read_provider(v), account.provider);
      case 3: return assign(read_account_kind(v), account.kind);
      case 4: return records::read_text(v, account.pool);
      case 5: return records::read_bool(v, account.enabled);
      case 6: return records::read_i64(v, account.created_at);
      case 7: return records::read_optional_text(v, account.identity);
      case 8: return assign(read_usage(v), account.usage);
      case 9: return assign(read_external_identity(v), account.external_identity);
      default: return assign(read_usage_health(v), account.usage_health);
    }
  }));
  return account;
}

Result<std::vector<Account>> read_accounts(const json::Value& value) {
  std::vector<Account> accounts;
  LW_RETURN_IF_ERROR(records::read_list(value, accounts, read_account));
  return accounts;
}

Result<std::vector<Event>> read_events(const json::Value& value) {
  std::vector<Event> events;
  LW_RETURN_IF_ERROR(records::read_list(value, events, read_event));
  return events;
}

Result<std::optional<Usage>> read_usage(const json::Value& value) {
  std::optional<Usage> usage;
  LW_RETURN_IF_ERROR(records::read_optional(value, usage, read_usage_record));
  return usage;
}

Result<std::vector<UsageWindow>> read_usage_windows(const json::Value& value) {
  std::vector<UsageWindow> windows;
  LW_RETURN_IF_ERROR(records::read_list(value, windows, read_usage_window));
  return windows;
}

Result<std::optional<UsageHealth>> read_usage_health(const json::Value& value) {
  std::optional<UsageHealth> health;
  LW_RETURN_IF_ERROR(records::read_optional(value, health, read_usage_health_record));
  return health;
}

Result<std::optional<ExternalIdentity>> read_external_identity(const json::Value& value) {
  std::optional<ExternalIdentity> identity;
  LW_RETURN_IF_ERROR(records::read_optional(value, identity, read_external_identity_record));
  return identity;
}

void serialize_usage(json::Writer& w, const Usage& usage) {
  w.begin_object();
  w.key("windows").begin_array();
  for (const UsageWindow& window : usage.windows) write_usage_window(w, window);
  w.end_array();
  w.key("used_percent").floating(usage.used_percent);
  w.key("observed_at").integer(usage.observed_at);
  w.key("resets_at");
  records::write_i64_or_null(w, usage.resets_at);
  w.key("source").string(usage.source);
  w.end_object();
}

void write_account(json::Writer& w, const Account& account) {
  w.begin_object();
  w.key("id").string(account.id);
  w.key("label").string(account.label);
  w.key("provider").string(provider_name(account.provider));
  w.key("kind").string(account_kind_name(account.kind));
  w.key("pool").string(account.pool);
  w.key("enabled").boolean(account.enabled);
  w.key("created_at").integer(account.created_at);
  w.key("identity");
  records::write_text_or_null(w, account.identity);
  w.key("usage");
  if (account.usage) {
    serialize_usage(w, *account.usage);
  } else {
    w.null();
  }
  w.key("external_identity");
  if (account.external_identity) {
    write_external_identity(w, *account.external_identity);
  } else {
    w.null();
  }
  w.key("usage_health");
  if (account.usage_health) {
    write_usage_health(w, *account.usage_health);
  } else {
    w.null();
  }
  w.end_object();
}

void write_event(json::Writer& w, const Event& event) {
  w.begin_object();
  w.key("at").integer(event.at);
  w.key("action").string(event.action);
  w.key("account_id");
  records::write_text_or_null(w, event.account_id);
  w.key("detail").string(event.detail);
  w.end_object();
}

void write_snapshot_accounts(json::Writer& w, const std::vector<Account>& accounts) {
  w.key("accounts").begin_array();
  for (const Account& account : accounts) write_account(w, account);
  w.end_array();
}

void write_snapshot_events(json::Writer& w, const std::vector<Event>& events) {
  w.key("events").begin_array();
  for (const Event& event : events) write_event(w, event);
  w.end_array();
}

}  // namespace lanternwick
