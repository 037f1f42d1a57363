// The process's sign-in store: the credential storage that the data folder's "vault.json" chooses.
// Kept apart from both storages it picks between, so that neither includes the other.
// Thread-safety: any thread.
#pragma once

#include <filesystem>
#include <memory>

#include "base/result.h"
#include "core/credentials/credential_storage.h"

namespace lanternwick {

// The process's credential storage as "vault.json" chooses it: the file vault, or this computer's
// own store (`KeychainStorage`). Fails only when "vault.json" cannot be read; a native store
// without a Secret Service answers each call with a message that names the file vault, and
// nothing falls back silently to another storage.
Result<std::shared_ptr<CredentialStorage>> open_signin_store(const std::filesystem::path& data_folder);

}  // namespace lanternwick
