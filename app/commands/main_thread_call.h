// Running one piece of shell work on the shell's main thread from a command's task, and awaiting
// its result without holding a runtime worker. The work is posted with `DesktopShell::post`; when
// the shell drops it without running it (the loop is ending), the wait ends with none.
// Thread-safety: the result is handed over under a lock; any task may await.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "app/shell/desktop_shell.h"
#include "async/async_runtime.h"
#include "async/async_sync.h"
#include "base/mutex.h"

namespace lanternwick {

template <class T>
Task<std::optional<T>> on_main_thread(DesktopShell& shell, std::function<T()> work) {
  struct Reply {
    AsyncGate done;
    Mutex mutex;
    std::optional<T> value GUARDED_BY(mutex);
  };
  // Opens the gate when the posted work is destroyed, run or not.
  struct Opener {
    std::shared_ptr<Reply> reply;
    ~Opener() {
      if (reply) reply->done.open();
    }
  };
  auto reply = std::make_shared<Reply>();
  auto opener = std::make_shared<Opener>();
  opener->reply = reply;
  shell.post([opener = std::move(opener), work = std::move(work)] {
    T value = work();
    MutexLock lock(opener->reply->mutex);
    opener->reply->value = std::move(value);
  });
  co_await reply->done.wait_open();
  MutexLock lock(reply->mutex);
  co_return std::move(reply->value);
}

}  // namespace lanternwick
