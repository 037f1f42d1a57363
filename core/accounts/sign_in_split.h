// The one-time split of the agent tool's own secrets out of the stored Claude sign-ins: stored
// sign-ins saved before those secrets were dropped on saving (the person's MCP sign-ins and plugin
// secrets inside the sign-in's "auth") are rewritten without them. "sign-in-split.json" in the data
// folder records the last run; a run that failed nothing is not repeated.
// Thread-safety: any thread; blocks on the files and the credential storage. Per account it holds
// the credential lock and then the store's write lock, and no lock between accounts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/store/account_store.h"

namespace lanternwick {

inline constexpr char kSignInSplitFile[] = "sign-in-split.json";

struct SignInSplitRecord {
  std::string version;  // of the application that ran it
  uint64_t at = 0;      // Unix seconds
  uint64_t split = 0;   // sign-ins rewritten
  uint64_t already = 0;  // sign-ins that needed nothing
  uint64_t failed = 0;   // accounts whose handling failed
};

// The record, or none when it is missing, unreadable or lacks a field.
std::optional<SignInSplitRecord> read_sign_in_split(const std::filesystem::path& data_folder);

// Runs the split unless the record says the last run failed nothing: rewrites every Claude OAuth
// sign-in that holds the tool's secrets, writes the record (a failed write is ignored, so the split
// runs again at the next start) and logs "sign_in_split" {"split", "already", "failed"}. The counts
// of the run, or none when it was skipped.
std::optional<SignInSplitRecord> run_sign_in_split(const std::filesystem::path& data_folder, AccountStore& store,
                                                   std::string_view version);

}  // namespace lanternwick
