// The application's stop signals: SIGTERM and SIGINT, and no other, caught by the runtime's
// signal driver. `listen_shutdown_signals` is called once during setup, before the service
// starts; the signal watcher then awaits `ShutdownSignals::next`.
// Thread-safety: create on any thread; one task at a time may await `next`, on any worker.
#pragma once

#include <initializer_list>
#include <memory>
#include <string>

#include "base/result.h"
#include "async/async_runtime.h"

namespace lanternwick {

class ShutdownSignals {
 public:
  ShutdownSignals(ShutdownSignals&&) noexcept;
  ShutdownSignals& operator=(ShutdownSignals&&) noexcept;
  // Unregisters both listeners.
  ~ShutdownSignals();

  // Waits for whichever listener fires first and names it: "sigterm" or "sigint".
  Task<std::string> next();

 private:
  struct Listeners;
  explicit ShutdownSignals(std::unique_ptr<Listeners> listeners);
  std::unique_ptr<Listeners> listeners_;
  friend Result<ShutdownSignals> listen_signals(const IoExecutor&, std::initializer_list<int>);
};

// Registers the SIGTERM listener, then the SIGINT listener. Either failure gives the message
// "Shutdown signal unavailable." and leaves no listener registered.
Result<ShutdownSignals> listen_shutdown_signals(const IoExecutor& executor);

// The same over a chosen list of signal numbers (the first two are named "sigterm" and "sigint"
// by `next`); lets tests make a registration fail.
Result<ShutdownSignals> listen_signals(const IoExecutor& executor, std::initializer_list<int> numbers);

}  // namespace lanternwick
