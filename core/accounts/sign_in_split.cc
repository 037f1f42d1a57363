#include "core/accounts/sign_in_split.h"

#include <vector>

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "core/accounts/account_credentials.h"
#include "core/credentials/credential_rules.h"
#include "core/files/private_storage.h"
#include "core/log/event_log.h"

namespace lanternwick {
namespace {

constexpr uint64_t kRecordLimit = 4096;

enum class Handled { split, already, failed };

bool is_claude_oauth(const Account& account) {
  return account.provider == Provider::claude && account.kind == AccountKind::oauth;
}

Handled split_one(AccountStore& store, const std::string& account_id) {
  auto credential_guard = lock_credential_writes(store);
  if (!credential_guard.ok()) return Handled::failed;
  auto guard = lock_store_writes(store);
  if (!guard.ok()) return Handled::failed;
  const Account* account = nullptr;
  for (const Account& candidate : guard->committed().accounts) {
    if (candidate.id == account_id) account = &candidate;
  }
  if (account == nullptr) return Handled::failed;
  if (!is_claude_oauth(*account)) return Handled::already;
  Result<Credential> stored = timed_read(store.credentials(), account_id);
  if (!stored.ok()) return Handled::failed;
  if (!has_tool_secrets(*stored)) return Handled::already;
  const Credential kept = without_tool_secrets(*stored);
  if (!validate_account_credential(kept, Provider::claude, AccountKind::oauth).ok()) return Handled::failed;
  if (!store_credential(store.credentials(), account_id, kept).ok()) return Handled::failed;
  store.raise_change_counter();
  return Handled::split;
}

std::string record_text(const SignInSplitRecord& record) {
  json::Writer w;
  w.begin_object();
  w.key("version").string(record.version);
  w.key("at").unsigned_integer(record.at);
  w.key("split").unsigned_integer(record.split);
  w.key("already").unsigned_integer(record.already);
  w.key("failed").unsigned_integer(record.failed);
  w.end_object();
  return std::move(w).take();
}

}  // namespace

std::optional<SignInSplitRecord> read_sign_in_split(const std::filesystem::path& data_folder) {
  Result<std::string> text = read_private_file((data_folder / kSignInSplitFile).string(), kRecordLimit);
  if (!text.ok()) return std::nullopt;
  Result<json::Value> value = json::read_strict(*text);
  if (!value.ok() || !value->is_object()) return std::nullopt;
  SignInSplitRecord record;
  const json::Value* version = value->find("version");
  if (version == nullptr || !version->is_string()) return std::nullopt;
  record.version = version->as_string();
  for (auto [key, out] : {std::pair{"at", &record.at}, std::pair{"split", &record.split},
                          std::pair{"already", &record.already}, std::pair{"failed", &record.failed}}) {
    const json::Value* number = value->find(key);
    if (number == nullptr || !number->get_u64(*out)) return std::nullopt;
  }
  return record;
}

std::optional<SignInSplitRecord> run_sign_in_split(const std::filesystem::path& data_folder, AccountStore& store,
                                                   std::string_view version) {
  if (std::optional<SignInSplitRecord> last = read_sign_in_split(data_folder); last && last->failed == 0) {
    return std::nullopt;
  }
  SignInSplitRecord record;
  record.version = std::string(version);
  if (Result<std::shared_ptr<const Snapshot>> snapshot = read_store(store); !snapshot.ok()) {
    record.failed = 1;
  } else {
    std::vector<std::string> ids;
    for (const Account& account : (*snapshot)->accounts) {
      if (is_claude_oauth(account)) ids.push_back(account.id);
    }
    snapshot->reset();
    for (const std::string& id : ids) {
      switch (split_one(store, id)) {
        case Handled::split: ++record.split; break;
        case Handled::already: ++record.already; break;
        case Handled::failed: ++record.failed; break;
      }
    }
  }
  record.at = static_cast<uint64_t>(std::max<int64_t>(store.clock().unix_now_secs(), 0));
  (void)write_private_file((data_folder / kSignInSplitFile).string(), record_text(record));
  log_event("sign_in_split", {{"split", record.split}, {"already", record.already}, {"failed", record.failed}});
  return record;
}

}  // namespace lanternwick
