#include "async/http/h2_connection.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>

#include <utility>

#include "async/drain_aware_read.h"

namespace lanternwick {

namespace asio = boost::asio;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kReadSize = 16384;

// A wake-up for one waiting task of the connection's loop: `notify` before the wait is kept.
struct Wakeup {
  explicit Wakeup(const IoExecutor& executor) : timer(executor) {}
  asio::steady_timer timer;
  bool due = false;
  void notify() {
    due = true;
    timer.cancel();
  }
  // Waits for the next `notify`; the task's own cancellation ends it too.
  Task<void> wait() {
    if (!std::exchange(due, false)) {
      timer.expires_at(Clock::time_point::max());
      co_await timer.async_wait(asio::as_tuple(asio::deferred));
      due = false;
    }
  }
};

// What the reader, the writer and the session's callbacks share.
struct H2Link {
  H2Link(H2Wire& w, std::shared_ptr<H2Session> s)
      : wire(w), session(std::move(s)), writer(w.socket.get_executor()), reader(w.socket.get_executor()) {}
  H2Wire& wire;
  std::shared_ptr<H2Session> session;
  Wakeup writer;
  Wakeup reader;  // the reader's wait for the writer and the handlers, once it reads no more
  bool writing = false;  // the writer task runs
  bool gone = false;     // the connection failed or was cut: nothing more is sent
  bool reading = false;  // a read is in progress (the idle limit may be armed for it)
  Clock::time_point idle_since = Clock::now();
};

// Sends what the session gives until it is over or the connection goes.
Task<void> write_frames(std::shared_ptr<H2Link> link) {
  H2Wire& c = link->wire;
  while (!link->gone) {
    auto out = link->session->output();
    if (!out) {
      link->gone = true;
      break;
    }
    if (out->empty()) {
      if (link->session->over()) break;
      co_await link->writer.wait();
      continue;
    }
    auto [ec, n] = co_await asio::async_write(c.socket, asio::buffer(out->data(), out->size()), asio::as_tuple(asio::deferred));
    if (ec) link->gone = true;
  }
  // A reader still waiting for the client learns that the session is over.
  error_code ignored;
  c.socket.cancel(ignored);
  link->writing = false;
  link->reader.notify();
}

Task<bool> cancelled_here() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

}  // namespace

Task<bool> serve_h2(H2Wire wire) {
  H2Wire& c = wire;
  auto session = H2Session::make(c.socket.get_executor(), c.settings);
  if (!session) co_return true;
  // The abort's cancellation must not end the wait for the handlers: they are told to end, and
  // the connection goes only after them.
  co_await asio::this_coro::throw_if_cancelled(false);
  auto link = std::make_shared<H2Link>(c, session);
  H2Link* shared = link.get();
  session->on_output([shared] {
    shared->writer.notify();
    shared->reader.notify();
  });
  session->on_idle([shared] {
    shared->idle_since = Clock::now();
    if (shared->reading) shared->wire.guard(shared->idle_since + shared->wire.header_timeout);
  });
  c.serving(session.get());

  const auto held = c.buffer.data();
  bool orderly = session->receive({static_cast<const uint8_t*>(held.data()), held.size()});
  c.buffer.consume(c.buffer.size());
  if (orderly && *c.settings.stopping) session->finish();
  bool aborted = false;
  if (orderly) {
    link->writing = true;
    asio::co_spawn(c.socket.get_executor(), write_frames(link), [](std::exception_ptr) {});
    while (session->wants_read() && !link->gone) {
      if (session->busy_streams() == 0) c.guard(link->idle_since + c.header_timeout);
      link->reading = true;
      auto [ec, n] = co_await c.socket.async_read_some(drain_aware(c.buffer.prepare(kReadSize)), asio::as_tuple(asio::deferred));
      link->reading = false;
      c.buffer.commit(n);
      const bool struck = c.unguard();
      if (co_await cancelled_here()) {
        aborted = true;
        break;
      }
      if (struck && session->busy_streams() == 0) break;  // idle past the limit
      const auto got = c.buffer.data();
      if (got.size() > 0) {
        const bool taken = session->receive({static_cast<const uint8_t*>(got.data()), got.size()});
        c.buffer.consume(c.buffer.size());
        if (!taken) break;
        link->writer.notify();
      }
      if (ec == asio::error::operation_aborted) continue;  // the writer's news, or the limit after a request began
      if (ec) break;
    }
    orderly = !aborted && !session->wants_read() && !link->gone;
    if (!orderly) {
      link->gone = true;
      error_code ignored;
      c.socket.cancel(ignored);
      link->writer.notify();
    }
  }
  if (!orderly) session->end();
  if (aborted) session->cancel_handlers();
  while (link->writing || session->running_handlers() > 0) {
    co_await link->reader.wait();
    if (!aborted && co_await cancelled_here()) {
      aborted = true;
      session->end();
      session->cancel_handlers();
      error_code ignored;
      c.socket.cancel(ignored);
    }
  }
  session->on_output({});
  session->on_idle({});
  c.serving(nullptr);
  co_await asio::this_coro::throw_if_cancelled(true);
  co_return orderly && !aborted;
}

}  // namespace lanternwick
