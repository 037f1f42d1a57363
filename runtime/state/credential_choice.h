// The credential storage a process uses for a data folder. The file vault when "vault.json"
// chooses it; when the choice is this computer's own store, which this build does not carry, a
// storage that answers every read, write and delete with the message that names the next step
// (choosing the file vault), so the service still runs and everything without a secret works.
// Nothing ever falls back silently to another storage.
// Thread-safety: the storages may be used from any thread.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/credentials/credential_storage.h"
#include "base/result.h"

namespace lanternwick {

// Fails only when "vault.json" cannot be read.
Result<std::shared_ptr<CredentialStorage>> open_chosen_credential_storage(const std::filesystem::path& data_dir);

// The message of the storage that stands in for an unavailable choice, else none.
std::optional<std::string> unavailable_storage_message(const CredentialStorage& storage);

}  // namespace lanternwick
