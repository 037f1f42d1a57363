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

// The outcome of checking one record's signature: `state` "signed", "unsigned" or "invalid";
// `signer` the record's key text trimmed (absent when unsigned); `expected` absent when no key
// was named, else whether the named key is the one that signed.
struct SignatureCheck {
  std::string state;
  std::optional<std::string> signer;
  std::optional<bool> expected;
};

Result<SettingsSigner> load_settings_signer(const std::filesystem::path& data_dir, AccountStore& store, int64_t now);
Result<Signature> sign_settings_bytes(const std::filesystem::path& data_dir, AccountStore& store, std::string_view bytes,
                                      int64_t now);

// Never fails: a key or signature that does not decode, or does not hold, gives "invalid".
SignatureCheck check_signature(std::string_view unsigned_bytes, const std::optional<Signature>& signature,
                               const std::optional<std::string>& expected_key);

}  // namespace lanternwick
