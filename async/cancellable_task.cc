#include "async/cancellable_task.h"

#include <exception>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

namespace lanternwick {

namespace asio = boost::asio;

// The signal, and whether the task has ended: both touched only on the task's loop, which runs
// one handler at a time. It lives as long as the task's completion, so a late cancel finds it.
struct CancellableTask::Signal {
  asio::cancellation_signal signal;
  bool ended = false;
};

CancellableTask CancellableTask::spawn(const IoExecutor& executor, Task<void> task) {
  CancellableTask out;
  out.executor_ = executor;
  out.signal_ = std::make_shared<Signal>();
  asio::co_spawn(executor, std::move(task),
                 asio::bind_cancellation_slot(out.signal_->signal.slot(),
                                              [signal = out.signal_](const std::exception_ptr&) { signal->ended = true; }));
  return out;
}

void CancellableTask::cancel() const {
  if (!signal_) return;
  asio::post(executor_, [signal = signal_] {
    if (!signal->ended) signal->signal.emit(asio::cancellation_type::terminal);
  });
}

}  // namespace lanternwick
