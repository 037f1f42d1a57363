#include "proxy/answer_tap.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/blocking.h"
#include "async/blocking_pool.h"
#include "core/store/store_events.h"

namespace lanternwick {
namespace {

class AnswerTap final : public BodySource {
 public:
  AnswerTap(std::shared_ptr<BodySource> upstream, RecordingContext&& context)
      : upstream_(std::move(upstream)), context_(std::move(context)) {}

  // Dropped: what was read so far is recorded, and a successful answer that never ended leaves
  // the abort event. The request slot goes back with the context.
  ~AnswerTap() override {
    try {
      record();
      if (!finished_) log_abort();
    } catch (...) {
      // Nothing of the recording may fail the agent's answer or its connection's teardown.
    }
  }

  Task<Result<BodyFrame>> next() override {
    Result<BodyFrame> frame = co_await upstream_->next();
    take(frame);
    co_return frame;
  }
  std::optional<Result<BodyFrame>> next_at_once() override {
    std::optional<Result<BodyFrame>> frame = upstream_->next_at_once();
    if (frame) take(*frame);
    return frame;
  }
  bool ended() const override { return upstream_->ended(); }

 private:
  // Reads a frame on its way to the agent; the end or an error records the answer.
  void take(const Result<BodyFrame>& frame) {
    if (!frame.ok()) {
      finished_ = true;
      record();
      log_abort();
    } else if (frame->empty()) {
      finished_ = true;
      record();
    } else if (context_.recording.usage) {
      for (std::string_view piece : *frame) feed_answer_chunk(*context_.recording.usage, piece);
    }
  }

  void record() {
    if (!context_.recording.usage) return;
    const int64_t now = context_.clock->unix_now_secs();
    RecordedAnswer done;
    if (context_.recording.journal) {
      done = run_blocking([&] { return record_answer_usage(context_.recording, now); });
    } else {
      done = record_answer_usage(context_.recording, now);  // memory only
    }
    if (done.save_spend) save_token_spend_later(context_.recording.token_spend->shared_from_this());
  }

  void log_abort() {
    if (!context_.log_abort || !context_.store || abort_logged_) return;
    abort_logged_ = true;
    std::optional<std::string> account;
    if (!context_.recording.account_id.empty()) account = context_.recording.account_id;
    AccountStore& store = *context_.store;
    (void)run_blocking([&] { return append_store_event(store, "proxy", account, "aborted"); });
  }

  std::shared_ptr<BodySource> upstream_;
  RecordingContext context_;
  bool finished_ = false;
  bool abort_logged_ = false;
};

}  // namespace

std::shared_ptr<BodySource> make_answer_tap(std::shared_ptr<BodySource> upstream, RecordingContext&& context) {
  return std::make_shared<AnswerTap>(std::move(upstream), std::move(context));
}

void save_token_spend_later(std::shared_ptr<TokenSpendState> spend) {
  spend->saves_in_flight.fetch_add(1);
  auto job = [spend] {
    spend->save();
    spend->saves_in_flight.fetch_sub(1);
  };
  if (AsyncRuntime* runtime = AsyncRuntime::current()) {
    runtime->blocking_pool().submit(std::move(job));
  } else {
    job();
  }
}

Task<bool> wait_for_token_spend_saves(std::shared_ptr<TokenSpendState> spend, std::chrono::milliseconds limit) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (std::chrono::milliseconds waited{0}; spend->saves_in_flight.load() != 0; waited += std::chrono::milliseconds(10)) {
    if (waited >= limit) co_return false;
    timer.expires_after(std::chrono::milliseconds(10));
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
  co_return true;
}

std::shared_ptr<TokenGate> make_token_gate(std::shared_ptr<const AccountStore> store,
                                           std::filesystem::path data_folder,
                                           std::shared_ptr<TokenSpendState> spend) {
  auto gate = std::make_shared<TokenGate>();
  gate->store = std::move(store);
  gate->data_folder = std::move(data_folder);
  gate->spend = spend;
  gate->start_save = [weak = std::weak_ptr<TokenSpendState>(spend)] {
    if (auto held = weak.lock()) save_token_spend_later(std::move(held));
  };
  return gate;
}

}  // namespace lanternwick
