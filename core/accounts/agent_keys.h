// API keys of the agents that are paid per token (Z.ai's GLM Coding Plan, "zai"; OpenRouter,
// "openrouter"): the store keeps each key's `AgentKey` record, the key text lives in the
// credential storage under the record's id. One key per service and group, or per service for
// every folder without a group key.
// Thread-safety: any thread. Saves and removals take the credential lock, then the write lock;
// the secret is written between two passes over the store, never while a save holds the write
// lock.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/store/account_store.h"

namespace lanternwick {

// Settings from the providers' published documentation.
inline constexpr std::string_view kZaiDomain = "z.ai";
inline constexpr std::string_view kOpenRouterKeyPrefix = "sk-or-";

Result<AgentKey> save_agent_key(AccountStore& store, const std::string& service, const std::optional<std::string>& pool,
                                std::string_view key_text, const std::optional<std::string>& model);
// True when a record was removed. The record goes first; a secret that cannot be deleted
// afterwards is reported (and logged), and the record is not put back.
Result<bool> remove_agent_key(AccountStore& store, const std::string& service, const std::optional<std::string>& pool);
Result<AgentKey> set_agent_key_model(AccountStore& store, const std::string& service,
                                     const std::optional<std::string>& pool, const std::string& model);
// "No OpenRouter key is saved. …" or, for "zai", "No Z.ai key is saved. …".
std::string missing_agent_key_message(std::string_view service);
// The key text of the key that applies to the folder.
Result<std::string> read_openrouter_key(AccountStore& store, const std::string& service,
                                        const std::optional<std::string>& folder);
// The key text of the key saved in exactly this slot (`pool` absent: the machine's key); no
// fallback to the machine's key.
Result<std::string> read_agent_key_in_slot(const AccountStore& store, const std::string& service,
                                           const std::optional<std::string>& pool);
std::optional<AgentKey> find_agent_key_for_folder(const Snapshot& snapshot, std::string_view service,
                                                  const std::optional<std::string>& folder);
Result<std::optional<AgentKey>> load_agent_key_for_folder(const AccountStore& store, std::string_view service,
                                                          const std::optional<std::string>& folder);
bool executor_spends_tokens(const Snapshot& snapshot, const Executor& executor);

}  // namespace lanternwick
