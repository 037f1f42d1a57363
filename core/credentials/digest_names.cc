#include "core/credentials/digest_names.h"

#include "base/digest.h"

namespace lanternwick {

std::string pool_digest_name(std::string_view token, std::string_view pool, const std::optional<std::string>& salt) {
  std::string text(kPoolDigestPrefix);
  text.append(pool).push_back(':');
  if (salt) text.append(*salt).push_back(':');
  text.append(token);
  return sha256_hex(text);
}

std::string agents_digest_name(std::string_view token) {
  std::string text(kAgentsDigestPrefix);
  text.append(token);
  return sha256_hex(text);
}

std::string account_digest_name(std::string_view token, std::string_view account_id) {
  std::string text(kAccountDigestPrefix);
  text.append(account_id).push_back(':');
  text.append(token);
  return sha256_hex(text);
}

std::string credential_fingerprint(const Credential& credential) {
  std::string text = credential.access_token;
  text.push_back('\n');
  if (credential.refresh_token) text.append(*credential.refresh_token);
  return sha256_hex(text);
}

std::string folder_digest_name(std::string_view folder, std::string_view pool_digest) {
  std::string text(kFolderDigestPrefix);
  text.append(folder).push_back(':');
  text.append(pool_digest);
  return sha256_hex(text);
}

std::string auto_pool_digest_name(std::string_view token, const std::map<std::string, std::string>& salts) {
  auto salt = salts.find("_auto");
  return pool_digest_name(token, "_auto", salt == salts.end() ? std::nullopt : std::optional<std::string>(salt->second));
}

}  // namespace lanternwick
