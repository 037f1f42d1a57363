// This computer's settings signing key: one Ed25519 key pair whose private half (its PKCS#8
// document, base64) lives in the credential storage and whose link record
// "settings-signing.json" names the storage item and repeats the public key. The key is made on
// first use; a link that exists but leads nowhere is never replaced (every use fails until the
// person removes it). Its public half, as base64, is also this computer's sender key.
// Thread-safety: any thread; loading and making run under one process-wide lock. A
// `SettingsSigner` lives for one operation and is never cached.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/json/json_value.h"
#include "base/result.h"
#include "core/store/account_store.h"

namespace lanternwick {

inline constexpr char kSettingsSigningFile[] = "settings-signing.json";
inline constexpr char kSigningKeyUnreadable[] = "Settings signing key unreadable";

struct SettingsSigner {
  std::string seed;        // 32 bytes
  std::string public_key;  // base64, as the link record holds it
  SettingsSigner() = default;
  SettingsSigner(const SettingsSigner&) = default;
  SettingsSigner& operator=(const SettingsSigner&) = default;
  ~SettingsSigner();
};

struct Signature {
  std::string key;  // the signer's public key text
  std::string sig;  // base64 of the 64-byte signature
};

Result<SettingsSigner> load_settings_signer(const std::filesystem::path& data_dir, AccountStore& store, int64_t now);
Result<Signature> sign_settings_bytes(const std::filesystem::path& data_dir, AccountStore& store, std::string_view bytes,
                                      int64_t now);

inline constexpr char kSignatureInvalid[] = "Settings file signature invalid";
inline constexpr char kNotSignedByThatKey[] = "Settings file not signed by that key";

// The outcome of checking one record's signature: `state` "signed", "unsigned" or "invalid";
// `signer` the record's key text trimmed (absent when unsigned); `expected` absent when no key
// was named, else whether the named key is the one that signed.
struct SignatureCheck {
  std::string state;
  std::optional<std::string> signer;
  std::optional<bool> expected;
};

// Checks `signature` over `unsigned_bytes` (the record written again without its signature).
// Never fails: a key or signature that does not decode is "invalid".
SignatureCheck check_signature(std::string_view unsigned_bytes, const std::optional<Signature>& signature,
                               const std::optional<std::string>& expected_key);
// The message with which a record that must be used is refused, or none.
std::optional<std::string> signature_error(const SignatureCheck& check);
// True when a key is given and, trimmed, is not base64 of 32 bytes; false for none.
bool signer_key_malformed(const std::optional<std::string>& key);
// {"state", "signer", "expected"}, null for what is absent.
json::Value signature_check_value(const SignatureCheck& check);

}  // namespace lanternwick
