#include "base/aead.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <memory>

namespace lanternwick {
namespace {

struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

const unsigned char* bytes_of(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }

bool within_int(size_t n) { return n <= static_cast<size_t>(INT32_MAX); }

}  // namespace

void wipe_bytes(std::span<uint8_t> bytes) { OPENSSL_cleanse(bytes.data(), bytes.size()); }

void wipe_text(std::string& text) { OPENSSL_cleanse(text.data(), text.size()); }

std::optional<std::string> aead_seal(const AeadKey& key, std::string_view nonce, std::string_view aad,
                                     std::string_view plaintext) {
  if (nonce.size() != kAeadNonceBytes || !within_int(aad.size()) || !within_int(plaintext.size())) return std::nullopt;
  CipherContext ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return std::nullopt;
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kAeadNonceBytes), nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes().data(), bytes_of(nonce)) != 1) {
    return std::nullopt;
  }
  int n = 0;
  if (!aad.empty() && EVP_EncryptUpdate(ctx.get(), nullptr, &n, bytes_of(aad), static_cast<int>(aad.size())) != 1) {
    return std::nullopt;
  }
  std::string out(plaintext.size() + kAeadTagBytes, '\0');
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  int written = 0;
  if (!plaintext.empty() &&
      EVP_EncryptUpdate(ctx.get(), dst, &written, bytes_of(plaintext), static_cast<int>(plaintext.size())) != 1) {
    return std::nullopt;
  }
  int tail = 0;
  if (EVP_EncryptFinal_ex(ctx.get(), dst + written, &tail) != 1) return std::nullopt;
  written += tail;
  if (static_cast<size_t>(written) != plaintext.size() ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kAeadTagBytes), dst + written) != 1) {
    return std::nullopt;
  }
  return out;
}

std::optional<std::string> aead_open(const AeadKey& key, std::string_view nonce, std::string_view aad,
                                     std::string_view sealed) {
  if (sealed.size() < kAeadTagBytes) return std::nullopt;
  if (nonce.size() != kAeadNonceBytes || !within_int(aad.size()) || !within_int(sealed.size())) return std::nullopt;
  const std::string_view body = sealed.substr(0, sealed.size() - kAeadTagBytes);
  std::string tag(sealed.substr(body.size()));
  CipherContext ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return std::nullopt;
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kAeadNonceBytes), nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes().data(), bytes_of(nonce)) != 1) {
    return std::nullopt;
  }
  int n = 0;
  if (!aad.empty() && EVP_DecryptUpdate(ctx.get(), nullptr, &n, bytes_of(aad), static_cast<int>(aad.size())) != 1) {
    return std::nullopt;
  }
  std::string out(body.size(), '\0');
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  int written = 0;
  bool ok = body.empty() ||
            EVP_DecryptUpdate(ctx.get(), dst, &written, bytes_of(body), static_cast<int>(body.size())) == 1;
  // The final step compares the expected tag with the given one in constant time.
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kAeadTagBytes), tag.data()) == 1;
  int tail = 0;
  ok = ok && EVP_DecryptFinal_ex(ctx.get(), dst + written, &tail) == 1;
  if (!ok || static_cast<size_t>(written + tail) != body.size()) {
    wipe_text(out);
    return std::nullopt;
  }
  return out;
}

}  // namespace lanternwick
