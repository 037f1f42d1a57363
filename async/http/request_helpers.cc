#include "async/http/request_helpers.h"

#include <openssl/crypto.h>

namespace lanternwick {

std::optional<std::string_view> header_text(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  for (unsigned char c : *value) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
  }
  return value;
}

bool secret_equals(std::optional<std::string_view> value, std::string_view expected) {
  if (!value || value->size() != expected.size()) return false;
  return CRYPTO_memcmp(value->data(), expected.data(), expected.size()) == 0;
}

}  // namespace lanternwick
