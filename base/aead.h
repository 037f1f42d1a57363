// AES-256-GCM (NIST SP 800-38D) through OpenSSL's EVP interface: a 32-byte key, a 12-byte nonce,
// additional authenticated data and a 16-byte tag appended to the ciphertext. Opening checks the
// tag in constant time (OpenSSL's final step compares with CRYPTO_memcmp) and says only whether
// it worked; what it decrypted before a mismatch is wiped. Key material held here is wiped when
// it goes out of scope.
// Thread-safety: pure functions and plain values, callable from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace lanternwick {

inline constexpr size_t kAeadKeyBytes = 32;
inline constexpr size_t kAeadNonceBytes = 12;
inline constexpr size_t kAeadTagBytes = 16;

// Overwrites the bytes with zeros in a way the compiler keeps.
void wipe_bytes(std::span<uint8_t> bytes);
void wipe_text(std::string& text);

// A 256-bit key that wipes itself.
class AeadKey {
 public:
  AeadKey() { bytes_.fill(0); }
  explicit AeadKey(const std::array<uint8_t, kAeadKeyBytes>& bytes) : bytes_(bytes) {}
  AeadKey(const AeadKey& other) : bytes_(other.bytes_) {}
  AeadKey& operator=(const AeadKey& other) {
    bytes_ = other.bytes_;
    return *this;
  }
  ~AeadKey() { wipe_bytes(bytes_); }
  const std::array<uint8_t, kAeadKeyBytes>& bytes() const { return bytes_; }

 private:
  std::array<uint8_t, kAeadKeyBytes> bytes_;
};

// The ciphertext followed by the tag; none when the cipher fails or the nonce is not 12 bytes.
std::optional<std::string> aead_seal(const AeadKey& key, std::string_view nonce, std::string_view aad,
                                     std::string_view plaintext);

// The plaintext; none when `sealed` is shorter than the tag (the cipher is not called), the
// nonce is not 12 bytes or the tag does not match.
std::optional<std::string> aead_open(const AeadKey& key, std::string_view nonce, std::string_view aad,
                                     std::string_view sealed);

}  // namespace lanternwick
