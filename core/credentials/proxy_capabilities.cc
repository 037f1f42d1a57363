#include "core/credentials/proxy_capabilities.h"

#include "base/digest.h"
#include "base/json/json_reader.h"
#include "base/json/json_value.h"
#include "base/json/json_writer.h"
#include "core/credentials/digest_names.h"
#include "core/files/private_storage.h"
#include "platform/files.h"

namespace lanternwick {
namespace {

constexpr uint64_t kSaltsLimit = 65'536;
constexpr uint64_t kSmallRecordLimit = 4'096;

std::string in_folder(const std::filesystem::path& data_folder, const char* name) {
  return (data_folder / name).string();
}

std::optional<json::Value> read_object(const std::string& path, uint64_t limit) {
  auto bytes = read_private_file(path, limit);
  if (!bytes) return std::nullopt;
  auto value = json::read_strict(*bytes);
  if (!value || !value->is_object()) return std::nullopt;
  return std::move(*value);
}

std::optional<std::string> salt_of(const PoolSalts& salts, const std::string& pool) {
  auto found = salts.find(pool);
  if (found == salts.end()) return std::nullopt;
  return found->second;
}

std::optional<PoolSalts> salts_of_file(const std::filesystem::path& data_folder) {
  auto value = read_object(in_folder(data_folder, kPoolSaltsFile), kSaltsLimit);
  if (!value) return std::nullopt;
  PoolSalts salts;
  for (const auto& member : value->members()) {
    if (!member.value.is_string()) return std::nullopt;
    salts[member.key] = member.value.as_string();
  }
  return salts;
}

}  // namespace

PoolSalts read_pool_salts(const std::filesystem::path& data_folder) {
  return salts_of_file(data_folder).value_or(PoolSalts{});
}

Result<PoolSalts> read_pool_salts_to_change(const std::filesystem::path& data_folder) {
  if (std::optional<PoolSalts> salts = salts_of_file(data_folder)) return std::move(*salts);
  // Anything but a regular file is never read as salts, and the private write refuses to replace
  // it with its own message.
  const platform::OsResult<FileStatus> there = platform::link_status(in_folder(data_folder, kPoolSaltsFile));
  if (there.ok() && there->is_regular()) return Error{kPoolSaltsUnreadable};
  return PoolSalts{};
}

Status write_pool_salts(const std::filesystem::path& data_folder, const PoolSalts& salts) {
  json::Value::Members members;
  for (const auto& [pool, salt] : salts) members.push_back({pool, json::Value::string(salt)});
  return write_private_file(in_folder(data_folder, kPoolSaltsFile), json::write_value(json::Value::object(std::move(members))));
}

Result<std::string> new_pool_salt(RandomSource& random) {
  Result<std::string> first = new_uuid_v4(random);
  if (!first.ok()) return first.error();
  Result<std::string> second = new_uuid_v4(random);
  if (!second.ok()) return second.error();
  return sha256_hex(*first + *second);
}

LegacyDeadline settle_legacy_deadline(const std::filesystem::path& data_folder, int64_t now) {
  const std::string path = in_folder(data_folder, kCapabilityMigrationFile);
  if (auto value = read_object(path, kSmallRecordLimit)) {
    int64_t until = 0;
    const json::Value* saved = value->find("legacy_until");
    if (saved != nullptr && saved->get_i64(until) && until >= 0) return {until, true};
  }
  const int64_t until = std::max<int64_t>(now, 0) + kLegacyCapabilitySeconds;
  const auto record = json::Value::object({{"legacy_until", json::Value::signed_integer(until)}});
  return {until, write_private_file(path, json::write_value(record)).ok()};
}

bool take_rotate_request(const std::filesystem::path& data_folder) {
  return platform::remove_file(in_folder(data_folder, kProxyRotateRequestFile)).ok();
}

Status write_proxy_rotated(const std::filesystem::path& data_folder, int64_t at) {
  const auto record = json::Value::object({{"at", json::Value::signed_integer(at)}});
  return write_private_file(in_folder(data_folder, kProxyRotatedFile), json::write_value(record));
}

std::optional<ProxyRotated> read_proxy_rotated(const std::filesystem::path& data_folder) {
  auto value = read_object(in_folder(data_folder, kProxyRotatedFile), kSmallRecordLimit);
  if (!value) return std::nullopt;
  ProxyRotated rotated;
  const json::Value* at = value->find("at");
  if (at == nullptr || !at->get_i64(rotated.at)) return std::nullopt;
  const json::Value* taken = value->find("taken");
  rotated.taken = taken != nullptr && taken->is_bool() && taken->as_bool();
  return rotated;
}

std::vector<std::pair<std::string, std::string>> capability_replacements(const std::string& old_token,
                                                                         const std::string& new_token,
                                                                         const PoolSalts& salts,
                                                                         const Snapshot* snapshot) {
  std::vector<std::pair<std::string, std::string>> pairs;
  pairs.emplace_back(old_token, new_token);
  pairs.emplace_back(agents_digest_name(old_token), agents_digest_name(new_token));
  if (snapshot == nullptr) return pairs;
  auto add_pool = [&](const std::string& pool) {
    const auto salt = salt_of(salts, pool);
    pairs.emplace_back(pool_digest_name(old_token, pool, salt), pool_digest_name(new_token, pool, salt));
  };
  for (const auto& group : snapshot->projects) add_pool(group.pool);
  add_pool("default");
  add_pool("_auto");
  for (const auto& account : snapshot->accounts) {
    pairs.emplace_back(account_digest_name(old_token, account.id), account_digest_name(new_token, account.id));
  }
  return pairs;
}

}  // namespace lanternwick
