// The answers of the operations that add keys from the Brindlepost vault: `brindlepost_keys`,
// `brindlepost_key_plan` and `brindlepost_key_record`, from the operation's fields.
// Thread-safety: each call blocks on the vault tool, files and the store (run them through the
// bridge).
#pragma once

#include <filesystem>

#include "base/json/json_value.h"
#include "base/result.h"
#include "core/store/account_store.h"
#include "runtime/operations/operation.h"

namespace lanternwick {

Result<json::Value> brindlepost_keys_reply(const AccountStore& store, const std::filesystem::path& data_dir);
Result<json::Value> brindlepost_key_plan_reply(AccountStore& store, const std::filesystem::path& data_dir,
                                               const op::BrindlepostKeyPlan& request);
Result<json::Value> brindlepost_key_record_reply(const AccountStore& store, const std::filesystem::path& data_dir,
                                                 const op::BrindlepostKeyRecord& request);

}  // namespace lanternwick
