#include "core/limits/spend_lock.h"

namespace lanternwick {

Mutex& spend_file_mutex() {
  static Mutex mutex;
  return mutex;
}

}  // namespace lanternwick
