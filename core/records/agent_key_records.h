// Saved agent API keys and Kimi Code accounts of the account store (`AgentKey`, `KimiAccount`
// with its `KimiMoved` mark) and the key copies a backup carries (`AgentKeyCopy`, the key itself
// included), with their JSON form. A key copy skips keys it does not know; the others refuse
// them. Readers check form only.
// Thread-safety: plain values and pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/json_value.h"
#include "base/json/json_writer.h"
#include "base/result.h"

namespace lanternwick {

// A saved key without the key: the credential storage keeps the key under the item named `id`.
struct AgentKey {
  std::string service;  // "openrouter" or "zai"
  std::string id;
  int64_t saved_at = 0;
  std::optional<std::string> pool;  // absent: the key for every folder without one of its own
  std::optional<std::string> model;
  friend bool operator==(const AgentKey&, const AgentKey&) = default;
};

// Where a Kimi Code account's sign-in went when it left this computer.
struct KimiMoved {
  std::string to;  // the other computer as ssh knows it, or "called back"
  std::optional<std::string> remote_id;
  std::optional<std::string> program;
  std::optional<std::string> data_dir;
  int64_t at = 0;
  friend bool operator==(const KimiMoved&, const KimiMoved&) = default;
};

struct KimiAccount {
  std::string id;
  std::string label;
  std::string region;  // "global" or "mainland-cn"
  int64_t added_at = 0;
  std::optional<std::string> nickname;
  std::optional<std::string> tier;
  std::optional<KimiMoved> moved;
  friend bool operator==(const KimiAccount&, const KimiAccount&) = default;
};

// One saved key inside a backup. `value` is a secret.
struct AgentKeyCopy {
  std::string service;
  std::string value;
  std::optional<std::string> model;
  std::optional<std::string> pool;
  friend bool operator==(const AgentKeyCopy&, const AgentKeyCopy&) = default;
};

Result<std::vector<AgentKey>> read_agent_keys(const json::Value& value);
Result<std::vector<KimiAccount>> read_kimi_accounts(const json::Value& value);
Result<std::optional<KimiMoved>> read_kimi_moved(const json::Value& value);
Result<std::vector<AgentKeyCopy>> read_agent_key_copies(const json::Value& value);

// Entries (the key and the list); callers write them only when the list holds a record.
void write_snapshot_agent_keys(json::Writer& w, const std::vector<AgentKey>& keys);
void write_snapshot_kimi_accounts(json::Writer& w, const std::vector<KimiAccount>& accounts);
void write_agent_key_copies(json::Writer& w, const std::vector<AgentKeyCopy>& copies);

}  // namespace lanternwick
