#include "runtime/state/credential_choice.h"

namespace lanternwick {
namespace {

class UnavailableCredentialStorage : public CredentialStorage {
 public:
  explicit UnavailableCredentialStorage(std::string message) : message_(std::move(message)) {}
  Result<Credential> read_secret(const std::string&) const override { return Error{message_}; }
  Status write_secret(const std::string&, const Credential&) override { return Error{message_}; }
  Status delete_secret(const std::string&) override { return Error{message_}; }
  const std::string& message() const { return message_; }

 private:
  std::string message_;
};

}  // namespace

std::optional<std::string> unavailable_storage_message(const CredentialStorage& storage) {
  if (const auto* unavailable = dynamic_cast<const UnavailableCredentialStorage*>(&storage)) return unavailable->message();
  return std::nullopt;
}

Result<std::shared_ptr<CredentialStorage>> open_chosen_credential_storage(const std::filesystem::path& data_dir) {
  auto storage = open_signin_store(data_dir, true);
  if (storage.ok()) return storage;
  auto choice = read_vault_choice(data_dir);
  if (!choice.ok()) return choice.error();
  return std::shared_ptr<CredentialStorage>(std::make_shared<UnavailableCredentialStorage>(storage.message()));
}

}  // namespace lanternwick
