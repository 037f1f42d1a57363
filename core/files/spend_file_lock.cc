#include "core/files/spend_file_lock.h"

namespace lanternwick {

Mutex& spend_file_mutex() {
  static Mutex mutex;
  return mutex;
}

}  // namespace lanternwick
