#include "core/credentials/signin_store.h"

#include "core/credentials/keychain_storage.h"

namespace lanternwick {

Result<std::shared_ptr<CredentialStorage>> open_signin_store(const std::filesystem::path& data_folder) {
  LW_ASSIGN_OR_RETURN(StoreKind kind, read_vault_choice(data_folder));
  if (kind == StoreKind::file) {
    return std::shared_ptr<CredentialStorage>(std::make_shared<VaultFileStorage>(data_folder / "vault-files"));
  }
  return open_keychain_storage();
}

}  // namespace lanternwick
