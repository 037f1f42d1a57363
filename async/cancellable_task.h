// A task started on a loop that its owner may later cancel from any thread, for the long-lived
// background tasks a stop waits for only so long. Cancelling ends the task at the wait it is in
// (work already handed to a blocking thread finishes first); a task that has ended is left alone.
#pragma once

#include <memory>

#include "async/async_runtime.h"

namespace lanternwick {

class CancellableTask {
 public:
  CancellableTask() = default;
  // Starts `task` on `executor`; what it throws is dropped.
  static CancellableTask spawn(const IoExecutor& executor, Task<void> task);
  // Asks the task to end; none started, or one that has ended, is left alone.
  void cancel() const;

 private:
  struct Signal;
  IoExecutor executor_;
  std::shared_ptr<Signal> signal_;
};

}  // namespace lanternwick
