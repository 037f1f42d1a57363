// The account store's account and event records (`Account` with its `Usage`, `UsageWindow`,
// `UsageHealth` and `ExternalIdentity`, and `Event`) with their JSON form. Readers check form
// only; the rules the stored data obeys are the store's checks. Writers write every key of these
// records, an absent optional value as null.
// Thread-safety: plain values and pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json_value.h"
#include "base/json/json_writer.h"
#include "base/result.h"

namespace lanternwick {

enum class Provider { claude, codex };
enum class AccountKind { api_key, setup_token, oauth };

std::string_view provider_name(Provider provider);   // "claude", "codex"
std::string_view account_kind_name(AccountKind kind);  // "api_key", "setup_token", "oauth"

// Times are Unix seconds; percentages run from 0 to 100.
struct UsageWindow {
  std::string name;
  double used_percent = 0;
  std::optional<int64_t> resets_at;
  friend bool operator==(const UsageWindow&, const UsageWindow&) = default;
};

struct Usage {
  std::vector<UsageWindow> windows;
  double used_percent = 0;
  int64_t observed_at = 0;
  std::optional<int64_t> resets_at;
  std::string source;  // "claude_oauth", "codex_oauth", "response_headers" or "provider"
  friend bool operator==(const Usage&, const Usage&) = default;
};

struct UsageHealth {
  std::string status;  // "failed" or "unavailable"
  int64_t checked_at = 0;
  int64_t next_check_at = 0;
  friend bool operator==(const UsageHealth&, const UsageHealth&) = default;
};

struct ExternalIdentity {
  std::optional<std::string> account_id;
  std::optional<std::string> organization_id;
  std::optional<std::string> email;
  friend bool operator==(const ExternalIdentity&, const ExternalIdentity&) = default;
};

struct Account {
  std::string id;
  std::string label;
  Provider provider = Provider::claude;
  AccountKind kind = AccountKind::oauth;
  std::string pool;
  bool enabled = false;
  int64_t created_at = 0;
  std::optional<std::string> identity;
  std::optional<Usage> usage;
  std::optional<ExternalIdentity> external_identity;
  std::optional<UsageHealth> usage_health;
  friend bool operator==(const Account&, const Account&) = default;
};

struct Event {
  int64_t at = 0;
  std::string action;
  std::optional<std::string> account_id;
  std::string detail;
  friend bool operator==(const Event&, const Event&) = default;
};

// Readers: each takes the value of its key and gives the record(s) or the first error.
Result<Provider> read_provider(const json::Value& value);
Result<AccountKind> read_account_kind(const json::Value& value);
Result<Account> read_account(const json::Value& value);
Result<std::vector<Account>> read_accounts(const json::Value& value);
Result<std::vector<Event>> read_events(const json::Value& value);
Result<std::optional<Usage>> read_usage(const json::Value& value);
Result<std::vector<UsageWindow>> read_usage_windows(const json::Value& value);
Result<std::optional<UsageHealth>> read_usage_health(const json::Value& value);
Result<std::optional<ExternalIdentity>> read_external_identity(const json::Value& value);

// Rules of the stored data that go with these records; the store's snapshot check applies them.
// A valid reading: at most 16 windows with distinct names of 1 to 64 bytes from [a-z0-9_], every
// percentage finite and from 0 to 100, the overall one equal to the highest window's when there
// are windows, observed_at 1 or more, no reset time before observed_at, a known source.
bool is_valid_usage(const Usage& usage);
// Present ids of 1 to 256 bytes from [A-Za-z0-9-.:@_]; a present e-mail of 1 to 256 bytes with
// no control character. All three absent is valid.
bool is_valid_external_identity(const ExternalIdentity& identity);
// True when the action and the detail form one of the pairs an `Event` may record.
bool is_allowed_event(std::string_view action, std::string_view detail);

// Writers of single records (also used for answers that carry these records).
void write_account(json::Writer& w, const Account& account);
void serialize_usage(json::Writer& w, const Usage& usage);
void write_event(json::Writer& w, const Event& event);

// Snapshot entries: the key and the list, written even when empty.
void write_snapshot_accounts(json::Writer& w, const std::vector<Account>& accounts);
void write_snapshot_events(json::Writer& w, const std::vector<Event>& events);

}  // namespace lanternwick
