// The process-wide spend-file lock. It serialises, within the process, every read-change-write of
// "spend.json" and every change whose spending-ceiling checks must see the file unchanged until
// the change is done (agent-key saves and removals). It is taken before the store's locks and
// never held across a suspension.
// Thread-safety: any thread.
#pragma once

#include "base/mutex.h"

namespace lanternwick {

Mutex& spend_file_mutex();

}  // namespace lanternwick
