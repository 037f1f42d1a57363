// The connection to the online account service, Kestrelmoor Hub, as this computer keeps it: the
// connection record "kestrelmoor.json" in the data folder (the credential item's name, the base
// address, the times and state of the last sync, the organizations it counted and released), its
// strict reader and writer, the status answer built from it, the list of released organizations,
// and the synchronous half of a disconnect. The service's refresh token never enters the record:
// it lives in the store's credential storage under the item the record names.
// Thread-safety: any thread. Writers of the record (sign-in, sync, disconnect) are serialized by
// their callers through the hub lock; a reader sees the old or the new file, never a mix.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json_value.h"
#include "base/result.h"
#include "core/records/organization_records.h"
#include "core/store/account_store.h"

namespace lanternwick {

inline constexpr char kHubConnectionFile[] = "kestrelmoor.json";
inline constexpr uint64_t kHubConnectionLimit = 16384;

namespace hub_message {
inline constexpr char kUnreadable[] = "The Kestrelmoor Hub connection could not be read. Disconnect and connect again.";
inline constexpr char kNotConnected[] = "Kestrelmoor Hub is not connected.";
inline constexpr char kTryAgain[] = "Kestrelmoor Hub could not be connected. Try again.";
}  // namespace hub_message

enum class HubState { ok, sign_in_again, provider_sign_in, unreachable };

std::string_view hub_state_word(HubState state);

// An organization the service stopped listing, and the time of the sync that noticed it.
struct ReleasedOrganization {
  std::string organization;  // the organization's id in the account store
  int64_t at = 0;
  friend bool operator==(const ReleasedOrganization&, const ReleasedOrganization&) = default;
};

struct HubLink {
  std::string item;  // the credential item holding the refresh token
  std::string base;  // without a trailing slash
  int64_t connected_at = 0;
  std::optional<int64_t> read_at;
  std::optional<int64_t> checked_at;
  HubState state = HubState::ok;
  uint64_t organizations = 0;
  std::vector<ReleasedOrganization> released;
  friend bool operator==(const HubLink&, const HubLink&) = default;
};

std::filesystem::path hub_connection_path(const std::filesystem::path& data_dir);

// None without a file (or when its status cannot be read); the "could not be read" message for a
// file that is not a private regular file of at most 16384 bytes holding exactly one strict record.
Result<std::optional<HubLink>> read_hub_connection(const std::filesystem::path& data_dir);

// Compact JSON in the record's field order, written privately (0600) with one rename.
Status write_hub_connection(const std::filesystem::path& data_dir, const HubLink& link);

// The status answer: {"base", "connected": false} without a record, else every field of the
// record with "connected" true and the applied counts of the sync that produced it (or null).
// `default_base` is the base address in use for a new connection.
json::Value hub_status_answer(const std::optional<HubLink>& link, std::optional<json::Value> applied,
                              std::string_view default_base);

// The answer of `kestrelmoor_status`.
Result<json::Value> hub_connection_status(const std::filesystem::path& data_dir, std::string_view default_base);

// Keeps the entries whose organization is still in the store and unlinked, then appends one for
// every organization that was linked before the merge (`before`) and is unlinked now. Gives the
// number appended.
int record_released_organizations(std::vector<ReleasedOrganization>& released, const std::vector<std::string>& before,
                                  const std::vector<Organization>& organizations, int64_t at);

// The disconnect under the caller's hub lock: deletes the record's credential item, clears every
// organization's service id and removes the record file. An unreadable record counts as none.
// Answers {"base", "connected": false, "disconnected"}.
Result<json::Value> disconnect_hub_connection(AccountStore& store, const std::filesystem::path& data_dir,
                                              std::string_view default_base);

}  // namespace lanternwick
