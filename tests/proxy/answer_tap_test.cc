// The answer tap over a scripted upstream body: frames pass unchanged, and the end, a failure or
// a drop records the answer once, with the abort event only for a successful answer cut short.
#include "proxy/answer_tap.h"

#include <gtest/gtest.h>

#include <deque>

#include "async/http/http_client.h"
#include "tests/support/fake_provider.h"
#include "tests/support/store_fixture.h"

namespace lanternwick {
namespace {

using testing::TempDir;

constexpr int64_t kAt = 1'797'502'050;  // 2026-12-17 10:07:30 UTC

// Yields its frames, then its end or a failure.
class ScriptedBody : public BodySource {
 public:
  ScriptedBody(std::deque<std::string> frames, bool fail) : frames_(std::move(frames)), fail_(fail) {}
  Task<Result<BodyFrame>> next() override {
    if (frames_.empty()) {
      if (fail_) co_return Error{"Provider stream failed."};
      co_return BodyFrame();
    }
    std::string frame = std::move(frames_.front());
    frames_.pop_front();
    co_return held_.lend(std::move(frame));
  }

 private:
  std::deque<std::string> frames_;
  HeldFrame held_;
  bool fail_;
};

const std::deque<std::string> kStream = {
    "data: {\"type\":\"message_start\",\"message\":{\"model\":\"claude-sonnet-4-6\",\"usage\":{\"input_tokens\":1000}}}\n",
    "\ndata: {\"type\":\"message_delta\",\"usage\":{\"output_tokens\":1000}}\n\n",
};

class AnswerTapTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    open();
    runtime_ = std::move(AsyncRuntime::start(RuntimeConfig{.worker_threads = 1}).value());
  }

  std::shared_ptr<BodySource> tap(bool fail, bool success = true, std::deque<std::string> frames = kStream,
                                  std::shared_ptr<void> hold = nullptr) {
    return tap_over(std::make_shared<ScriptedBody>(std::move(frames), fail), success, std::move(hold));
  }

  std::shared_ptr<BodySource> tap_over(std::shared_ptr<BodySource> upstream, bool success = true,
                                       std::shared_ptr<void> hold = nullptr) {
    RecordingContext context;
    context.recording.account_id = testing::id(1);
    context.recording.statistics_key = {.at = kAt, .account = "acct-1", .pool = "tok", .client = "claude-code"};
    context.recording.spend_key = "tok";
    if (success) context.recording.usage = UsageRecord{};
    context.recording.persist_folder = dir_.path();
    context.recording.tallies = tallies_.get();
    context.recording.token_spend = spend_.get();
    context.recording.price = true;
    context.store = store_.get();
    context.request_slot = std::move(*slots_.try_take());
    context.log_abort = success;
    if (hold) context.holds.push_back(std::move(hold));
    context.clock = &clock_;
    return make_answer_tap(std::move(upstream), std::move(context));
  }

  // Reads up to `limit` frames; the frames read, and the failure's message if one came.
  std::pair<std::string, std::string> read(BodySource& body, size_t limit = 100) {
    return runtime_->block_on([](BodySource& body, size_t limit) -> Task<std::pair<std::string, std::string>> {
      std::string out;
      for (size_t i = 0; i < limit; ++i) {
        auto frame = co_await body.next();
        if (!frame.ok()) co_return std::pair{out, frame.error().message};
        if (frame->empty()) break;
        append_frame(out, *frame);
      }
      co_return std::pair{out, std::string()};
    }(body, limit));
  }

  size_t aborted_events() {
    size_t count = 0;
    for (const Event& event : current().events) count += event.action == "proxy" && event.detail == "aborted";
    return count;
  }

  void wait_for_saves() {
    runtime_->block_on(wait_for_token_spend_saves(spend_, std::chrono::seconds(30)));
  }

  std::unique_ptr<AsyncRuntime> runtime_;
  std::shared_ptr<PendingTallies> tallies_ = std::make_shared<PendingTallies>();
  std::shared_ptr<TokenSpendState> spend_ = std::make_shared<TokenSpendState>();
  RequestSlots slots_{1};
  ManualClock clock_{kAt};
};

TEST_F(AnswerTapTest, PassesFramesAndRecordsTheEndedAnswerOnce) {
  auto hold = std::make_shared<int>(1);
  std::weak_ptr<int> held = hold;
  auto body = tap(/*fail=*/false, /*success=*/true, kStream, std::move(hold));
  EXPECT_EQ(slots_.available(), 0u);
  EXPECT_EQ(read(*body), std::pair(kStream[0] + kStream[1], std::string()));
  EXPECT_EQ(spend_->day_spend("tok", kAt), 18'000u);
  body.reset();  // the drop after the end records nothing more
  EXPECT_EQ(spend_->day_spend("tok", kAt), 18'000u);
  EXPECT_EQ(slots_.available(), 1u);
  EXPECT_TRUE(held.expired());
  EXPECT_EQ(aborted_events(), 0u);
  const auto taken = tallies_->take();
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken.begin()->second, (Tally{.input_tokens = 1000, .output_tokens = 1000, .cost_micros = 18'000}));
  wait_for_saves();
  EXPECT_EQ(TempDir::read(dir_ / kTokenSpendFileName), "{\"day\":\"2026-12-17\",\"pools\":{\"tok\":18000},\"version\":1}");
}

TEST_F(AnswerTapTest, UpstreamFailureIsPassedOnRecordedAndLogged) {
  auto body = tap(/*fail=*/true, /*success=*/true, {kStream[0]});
  EXPECT_EQ(read(*body), std::pair(kStream[0], std::string("Provider stream failed.")));
  // The stream stopped before its final usage: output is estimated from the bytes read.
  EXPECT_EQ(spend_->day_spend("tok", kAt), 3'000 + kStream[0].size() / 4 * 15);
  EXPECT_EQ(aborted_events(), 1u);
  body.reset();
  EXPECT_EQ(aborted_events(), 1u);
  wait_for_saves();
}

TEST_F(AnswerTapTest, DroppedMidStreamRecordsWhatWasReadAndLogsTheAbort) {
  auto body = tap(/*fail=*/false);
  read(*body, 1);
  EXPECT_EQ(aborted_events(), 0u);
  body.reset();
  EXPECT_EQ(spend_->day_spend("tok", kAt), 3'000 + kStream[0].size() / 4 * 15);
  EXPECT_EQ(aborted_events(), 1u);
  EXPECT_EQ(slots_.available(), 1u);
  wait_for_saves();
}

TEST_F(AnswerTapTest, FailedStatusRecordsNothingAndLogsNothing) {
  auto body = tap(/*fail=*/false, /*success=*/false);
  read(*body, 1);
  body.reset();
  EXPECT_EQ(spend_->day_spend("tok", kAt), 0u);
  EXPECT_TRUE(tallies_->take().empty());
  EXPECT_EQ(aborted_events(), 0u);
}

TEST_F(AnswerTapTest, ReadsARealProviderStreamInSmallFrames) {
  testing::FakeProvider provider(*runtime_);
  provider.enqueue(testing::FakeAnswer::events(
      {R"({"type":"message_start","message":{"model":"claude-sonnet-4-6","usage":{"input_tokens":1000}}})",
       R"({"type":"ping"})", R"({"type":"message_delta","usage":{"output_tokens":1000}})"},
      std::chrono::milliseconds(0)));
  HttpClientOptions options;
  options.frame_bytes = 16;
  auto client = std::move(HttpClient::create(options)).value();
  using Wrap = std::function<std::shared_ptr<BodySource>(std::shared_ptr<BodySource>)>;
  Wrap wrap = [this](std::shared_ptr<BodySource> upstream) { return tap_over(std::move(upstream)); };
  const std::string received = runtime_->block_on([](Wrap wrap, std::shared_ptr<HttpClient> client,
                                                     std::string url) -> Task<std::string> {
    ClientRequest request;
    request.method = "POST";
    request.url = url + "/v1/messages";
    request.body = "{}";
    auto opened = co_await client->open(std::move(request));
    if (!opened.ok()) co_return std::string("no answer");
    auto body = wrap(std::shared_ptr<BodySource>(std::move(*opened)));
    std::string out;
    while (true) {
      auto frame = co_await body->next();
      if (!frame.ok() || frame->empty()) break;
      append_frame(out, *frame);
    }
    co_return out;
  }(wrap, client, provider.base_url()));
  EXPECT_NE(received.find("\"output_tokens\":1000"), std::string::npos);
  EXPECT_EQ(spend_->day_spend("tok", kAt), 18'000u);
  wait_for_saves();
}

}  // namespace
}  // namespace lanternwick
