#include "base/crypto_start.h"

#include <openssl/crypto.h>

namespace lanternwick {

void start_crypto_library() { OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr); }

}  // namespace lanternwick
