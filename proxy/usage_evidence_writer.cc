#include "proxy/usage_evidence_writer.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/blocking.h"
#include "core/usage/usage_observations.h"

namespace lanternwick {
namespace {

Task<void> timer_sleep(std::chrono::steady_clock::duration wait) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, wait);
  boost::system::error_code ignored;
  co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
}

}  // namespace

std::shared_ptr<UsageEvidenceWriter> UsageEvidenceWriter::for_store(AsyncRuntime& runtime,
                                                                    std::shared_ptr<AccountStore> store,
                                                                    const Clock& clock) {
  return create(
      runtime,
      [store = std::move(store)](const std::string& account_id, const Credential& used, const Usage& reading) {
        (void)record_usage_observation(*store, account_id, used, reading);
      },
      clock);
}

std::shared_ptr<UsageEvidenceWriter> UsageEvidenceWriter::create(AsyncRuntime& runtime, Record record,
                                                                 const Clock& clock, Sleep sleep) {
  return std::make_shared<UsageEvidenceWriter>(runtime, std::move(record), clock, std::move(sleep));
}

UsageEvidenceWriter::UsageEvidenceWriter(AsyncRuntime& runtime, Record record, const Clock& clock, Sleep sleep)
    : runtime_(runtime), record_(std::move(record)), clock_(clock), sleep_(sleep ? std::move(sleep) : timer_sleep) {}

void UsageEvidenceWriter::submit(const std::string& account_id, Credential used, Usage reading) {
  bool start = false;
  {
    MutexLock lock(mutex_);
    pending_.insert_or_assign(account_id, Pending{std::move(used), std::move(reading)});
    start = !running_;
    running_ = true;
  }
  if (start) runtime_.spawn(shared_from_this()->run());
}

Task<void> UsageEvidenceWriter::record_batch(std::map<std::string, Pending> batch) {
  co_await spawn_blocking([&] {
    for (const auto& [account_id, entry] : batch) record_(account_id, entry.used, entry.reading);
  });
}

Task<void> UsageEvidenceWriter::run() {
  auto self = shared_from_this();
  for (;;) {
    if (last_batch_) {
      const auto due = *last_batch_ + kSpacing;
      const auto now = clock_.steady_now();
      if (now < due) co_await sleep_(due - now);
    }
    std::map<std::string, Pending> batch;
    {
      MutexLock lock(mutex_);
      batch.swap(pending_);
      if (batch.empty()) {
        running_ = false;
        co_return;
      }
      recording_.set(recording_.get() + 1);
    }
    last_batch_ = clock_.steady_now();
    co_await record_batch(std::move(batch));
    {
      MutexLock lock(mutex_);
      recording_.set(recording_.get() - 1);
    }
  }
}

Task<bool> UsageEvidenceWriter::flush(std::chrono::steady_clock::duration limit) {
  std::map<std::string, Pending> batch;
  {
    MutexLock lock(mutex_);
    batch.swap(pending_);
  }
  // The recording runs on as a task of its own: a store whose write lock stays out of reach
  // holds it, not the stop that gave up waiting.
  auto done = std::make_shared<AsyncGate>(false);
  runtime_.spawn([](std::shared_ptr<UsageEvidenceWriter> self, std::map<std::string, Pending> batch,
                    std::shared_ptr<AsyncGate> done) -> Task<void> {
    auto watcher = self->recording_.watch();
    // A batch the writer task records meanwhile holds older readings than these; the store's
    // recording refuses a reading older than the one it holds, so the order does no harm.
    if (!batch.empty()) co_await self->record_batch(std::move(batch));
    while (self->recording_.get() > 0) co_await watcher.changed();
    done->open();
  }(shared_from_this(), std::move(batch), done));
  co_return co_await done->wait_open(limit);
}

}  // namespace lanternwick
