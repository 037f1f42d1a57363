#include "base/identifiers.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <memory>

#include "base/digest.h"
#include "base/text.h"

namespace lanternwick {
namespace {

// The kernel's entropy call, asked for at most this many bytes at a time.
constexpr size_t kEntropyPiece = 256;

// OpenSSL's seed source: the bytes of the operating system's entropy call (getrandom on Linux),
// with no generator in between. A source is made for each fill, so no state is shared between
// threads or carried into a forked child.
class SystemRandom final : public RandomSource {
 public:
  bool fill(std::span<uint8_t> out) override {
    std::unique_ptr<EVP_RAND, decltype(&EVP_RAND_free)> kind(EVP_RAND_fetch(nullptr, "SEED-SRC", nullptr),
                                                             &EVP_RAND_free);
    if (!kind) return false;
    std::unique_ptr<EVP_RAND_CTX, decltype(&EVP_RAND_CTX_free)> source(EVP_RAND_CTX_new(kind.get(), nullptr),
                                                                       &EVP_RAND_CTX_free);
    if (!source || EVP_RAND_instantiate(source.get(), 0, 0, nullptr, 0, nullptr) != 1) return false;
    while (!out.empty()) {
      const size_t piece = std::min(out.size(), kEntropyPiece);
      if (EVP_RAND_generate(source.get(), out.data(), piece, 0, 0, nullptr, 0) != 1) return false;
      out = out.subspan(piece);
    }
    return true;
  }
};

bool is_hyphenated_uuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_place ? text[i] != '-' : !is_ascii_hex_digit(text[i])) return false;
  }
  return true;
}

}  // namespace

RandomSource& system_random() {
  static SystemRandom source;
  return source;
}

Result<std::string> new_uuid_v4(RandomSource& random) {
  std::array<uint8_t, 16> bytes;
  if (!random.fill(bytes)) {
    return Error{"The system gave no random bytes for a new identifier. Nothing was changed; try again."};
  }
  bytes[6] = (bytes[6] & 0x0F) | 0x40;
  bytes[8] = (bytes[8] & 0x3F) | 0x80;
  std::string hex = hex_lower(bytes);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

bool is_uuid_text(std::string_view text) {
  switch (text.size()) {
    case 32:
      return std::all_of(text.begin(), text.end(), is_ascii_hex_digit);
    case 36:
      return is_hyphenated_uuid(text);
    case 38:
      return text.front() == '{' && text.back() == '}' && is_hyphenated_uuid(text.substr(1, 36));
    case 45:
      return text.starts_with("urn:uuid:") && is_hyphenated_uuid(text.substr(9));
    default:
      return false;
  }
}

bool is_canonical_uuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

std::string account_reference(std::string_view text) {
  if (is_uuid_text(text)) return std::string(text);
  Sha256Digest digest = sha256(text);
  return "lw-" + hex_lower(std::span<const uint8_t>(digest.data(), 6));
}

std::string uuid_from_text(std::string_view text) {
  if (is_uuid_text(text)) return std::string(text);
  Sha256Digest digest = sha256(text);
  digest[6] = static_cast<uint8_t>((digest[6] & 0x0f) | 0x80);
  digest[8] = static_cast<uint8_t>((digest[8] & 0x3f) | 0x80);
  const std::string hex = hex_lower(std::span<const uint8_t>(digest.data(), 16));
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20, 12);
}

bool valid_short_id(std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  });
}

}  // namespace lanternwick
