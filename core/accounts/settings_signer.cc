#include "core/accounts/settings_signer.h"

#include <array>
#include <system_error>

#include "base/aead.h"
#include "base/base64.h"
#include "base/ed25519.h"
#include "base/identifiers.h"
#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "base/mutex.h"
#include "base/utf8.h"
#include "core/accounts/account_credentials.h"
#include "core/files/private_storage.h"
#include "core/records/record_reader.h"

namespace lanternwick {
namespace {

constexpr uint64_t kLinkLimit = 16384;
constexpr std::string_view kDocumentPrefix = "\x30\x51\x02\x01\x01\x30\x05\x06\x03\x2b\x65\x70\x04\x22\x04\x20";
constexpr std::string_view kPublicTag{"\x81\x21\x00", 3};

Mutex& signer_mutex() {
  static Mutex mutex;
  return mutex;
}

struct Link {
  std::string item;
  std::string public_key;
  int64_t created_at = 0;
};

constexpr records::RecordField kLinkFields[] = {{"item", true}, {"public_key", true}, {"created_at", true}};
constexpr records::RecordShape kLinkShape{.name = "Link", .fields = kLinkFields};

Result<Link> read_link(std::string_view text) {
  LW_ASSIGN_OR_RETURN(json::Value value, json::read_strict(text));
  if (!value.is_object()) return Error{kSigningKeyUnreadable};
  Link link;
  LW_RETURN_IF_ERROR(records::read_record(value, kLinkShape, [&](size_t field, const json::Value& v) -> Status {
    switch (field) {
      case 0: return records::read_text(v, link.item);
      case 1: return records::read_text(v, link.public_key);
      default: return records::read_i64(v, link.created_at);
    }
  }));
  return link;
}

std::string pkcs8_document(std::string_view seed, std::string_view public_key) {
  std::string doc(kDocumentPrefix);
  doc.append(seed).append(kPublicTag).append(public_key);
  return doc;
}

Result<SettingsSigner> load_existing(const std::filesystem::path& file, AccountStore& store) {
  auto text = read_private_file(file.string(), kLinkLimit);
  if (!text.ok()) return Error{kSigningKeyUnreadable};
  auto link = read_link(*text);
  if (!link.ok()) return Error{kSigningKeyUnreadable};
  const auto public_key = base64_decode_strict(trim_unicode_white_space(link->public_key));
  if (!public_key || public_key->size() != kEd25519PublicBytes) return Error{kSigningKeyUnreadable};
  LW_ASSIGN_OR_RETURN(std::string stored, read_credential(store.credentials(), link->item));
  auto doc = base64_decode_strict(stored);
  wipe_text(stored);
  if (!doc || doc->size() != 83 || !doc->starts_with(kDocumentPrefix) ||
      doc->substr(48, 3) != kPublicTag) {
    return Error{kSigningKeyUnreadable};
  }
  SettingsSigner signer;
  signer.seed = doc->substr(16, 32);
  const std::string document_public = doc->substr(51, 32);
  wipe_text(*doc);
  const auto derived = ed25519_public_key(signer.seed);
  if (!derived || *derived != document_public || base64_encode(*derived) != link->public_key) {
    return Error{kSigningKeyUnreadable};
  }
  signer.public_key = link->public_key;
  return signer;
}

Result<SettingsSigner> make_new(const std::filesystem::path& file, AccountStore& store, int64_t now) {
  SettingsSigner signer;
  signer.seed.assign(kEd25519SeedBytes, '\0');
  std::span<uint8_t> seed(reinterpret_cast<uint8_t*>(signer.seed.data()), signer.seed.size());
  if (!system_random().fill(seed)) return Error{kSigningKeyUnreadable};
  const auto public_key = ed25519_public_key(signer.seed);
  if (!public_key) return Error{kSigningKeyUnreadable};
  std::string doc = base64_encode(pkcs8_document(signer.seed, *public_key));
  auto item = write_service_credential(store, std::nullopt, doc);
  wipe_text(doc);
  if (!item.ok()) return std::move(item).error();
  signer.public_key = base64_encode(*public_key);
  json::Writer w;
  w.begin_object().key("item").string(*item).key("public_key").string(signer.public_key);
  w.key("created_at").integer(now).end_object();
  if (Status written = write_private_file(file.string(), w.text()); !written.ok()) {
    (void)delete_named_credential(store, *item);
    return written.error();
  }
  return signer;
}

}  // namespace

SettingsSigner::~SettingsSigner() { wipe_text(seed); }

Result<SettingsSigner> load_settings_signer(const std::filesystem::path& data_dir, AccountStore& store, int64_t now) {
  MutexLock lock(signer_mutex());
  const std::filesystem::path file = data_dir / kSettingsSigningFile;
  std::error_code ec;
  (void)std::filesystem::symlink_status(file, ec);
  if (ec) return make_new(file, store, now);
  return load_existing(file, store);
}

Result<Signature> sign_settings_bytes(const std::filesystem::path& data_dir, AccountStore& store, std::string_view bytes,
                                      int64_t now) {
  LW_ASSIGN_OR_RETURN(SettingsSigner signer, load_settings_signer(data_dir, store, now));
  auto sig = ed25519_sign(signer.seed, bytes);
  if (!sig) return Error{kSigningKeyUnreadable};
  return Signature{signer.public_key, base64_encode(*sig)};
}

namespace {

std::optional<std::string> decode_settings_signer(std::string_view text) {
  auto bytes = base64_decode_strict(trim_unicode_white_space(text));
  if (!bytes || bytes->size() != kEd25519PublicBytes) return std::nullopt;
  return bytes;
}

}  // namespace

SignatureCheck check_signature(std::string_view unsigned_bytes, const std::optional<Signature>& signature,
                               const std::optional<std::string>& expected_key) {
  SignatureCheck check;
  if (!signature) {
    check.state = "unsigned";
    if (expected_key) check.expected = false;
    return check;
  }
  check.signer = std::string(trim_unicode_white_space(signature->key));
  const std::optional<std::string> key = decode_settings_signer(signature->key);
  const std::optional<std::string> sig = base64_decode_strict(trim_unicode_white_space(signature->sig));
  const bool holds = key && sig && ed25519_verify(*key, unsigned_bytes, *sig);
  check.state = holds ? "signed" : "invalid";
  if (expected_key) {
    check.expected = holds && std::string_view(trim_unicode_white_space(*expected_key)) == *check.signer;
  }
  return check;
}

std::optional<std::string> signature_error(const SignatureCheck& check) {
  if (check.state == "invalid") return std::string(kSignatureInvalid);
  if (check.expected == false) return std::string(kNotSignedByThatKey);
  return std::nullopt;
}

bool signer_key_malformed(const std::optional<std::string>& key) { return key && !decode_settings_signer(*key); }

json::Value signature_check_value(const SignatureCheck& check) {
  return json::Value::object({{"state", json::Value::string(check.state)},
                              {"signer", check.signer ? json::Value::string(*check.signer) : json::Value::null()},
                              {"expected", check.expected ? json::Value::boolean(*check.expected) : json::Value::null()}});
}

}  // namespace lanternwick
