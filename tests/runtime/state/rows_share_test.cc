// Shared answers on a clock moved by hand: reuse within three seconds, staleness after a mark,
// one computation for callers that queue behind it, failures never kept, and the bounded table
// of marked folders.
#include "runtime/state/rows_share.h"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <optional>
#include <string>

#include "base/json/json_writer.h"
#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

class RowsShareTest : public ::testing::Test {
 public:
  RowsShareTest() {
    RuntimeConfig config;
    config.worker_threads = 1;
    runtime_ = std::move(AsyncRuntime::start(config)).value();
  }

  // A computation that counts its runs and answers {"run": n}, or fails while `fail_` is set.
  ShareComputation counted() {
    return [this]() -> Task<Result<json::Value>> {
      ++computed_;
      if (fail_) co_return Error{"no answer"};
      if (during_) during_();
      co_return json::Value::object({{"run", json::Value::unsigned_integer(static_cast<uint64_t>(computed_))}});
    };
  }

  std::string ask(const fs::path& folder) {
    Result<json::Value> answer = runtime_->block_on(shared_answer(share_, folder, clock_, counted()));
    return answer.ok() ? json::write_value(*answer) : "error: " + answer.message();
  }

  testing::TempDir dir_;
  fs::path folder_ = dir_.path() / "data";
  ManualClock clock_;
  AnswerShare share_{"test_turn_ms"};
  int computed_ = 0;
  bool fail_ = false;
  std::function<void()> during_;
  std::unique_ptr<AsyncRuntime> runtime_;
};

TEST_F(RowsShareTest, AnAnswerIsReusedForThreeSecondsUntilItsFolderIsMarked) {
  EXPECT_EQ(ask(folder_), R"({"run":1})");
  clock_.advance(1s);
  EXPECT_EQ(ask(folder_ / ""), R"({"run":1})");  // a trailing separator names the same folder
  EXPECT_EQ(computed_, 1);

  bump_rows_generation(folder_);
  EXPECT_EQ(ask(folder_), R"({"run":2})");
  clock_.advance(2999ms);
  EXPECT_EQ(ask(folder_), R"({"run":2})");
  clock_.advance(1ms);
  EXPECT_EQ(ask(folder_), R"({"run":3})");

  // Another folder's answer takes the place of this one.
  EXPECT_EQ(ask(dir_.path() / "other"), R"({"run":4})");
  EXPECT_EQ(ask(folder_), R"({"run":5})");

  // A mark while the answer is computed: its caller has it, the next caller computes anew.
  during_ = [&] { bump_rows_generation(folder_); };
  bump_rows_generation(folder_);
  EXPECT_EQ(ask(folder_), R"({"run":6})");
  during_ = nullptr;
  EXPECT_EQ(ask(folder_), R"({"run":7})");
  EXPECT_EQ(ask(folder_), R"({"run":7})");
}

TEST_F(RowsShareTest, AFailureIsNeverHandedOn) {
  fail_ = true;
  EXPECT_EQ(ask(folder_), "error: no answer");
  EXPECT_EQ(ask(folder_), "error: no answer");
  fail_ = false;
  EXPECT_EQ(ask(folder_), R"({"run":3})");
  EXPECT_EQ(computed_, 3);
}

TEST_F(RowsShareTest, ACallerThatWaitedForTheTurnTakesTheAnswerJustComputed) {
  std::optional<std::string> second;
  runtime_->block_on([&]() -> Task<void> {
    std::optional<AsyncMutex::Guard> held(co_await share_.turn().lock());
    runtime_->spawn([](RowsShareTest* test, std::optional<std::string>* out) -> Task<void> {
      auto answer = co_await shared_answer(test->share_, test->folder_, test->clock_, test->counted());
      *out = json::write_value(answer.value());
    }(this, &second));
    for (int i = 0; i < 20; ++i) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    EXPECT_FALSE(second);
    EXPECT_EQ(share_.turn().waiting(), 1u);
    share_.store(folder_, clock_.steady_now(), rows_share_global(folder_), json::Value::string("first"));
    held.reset();
    for (int i = 0; i < 20 && !second; ++i) {
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
  }());
  EXPECT_EQ(second, R"("first")");
  EXPECT_EQ(computed_, 0);
}

TEST(RowsGeneration, MarksGrowAndAFullTableStartsOver) {
  const fs::path base = "/generation-test";
  EXPECT_EQ(rows_share_global(base / "never"), 0u);
  bump_rows_generation(base / "a");
  const uint64_t first = rows_share_global(base / "a");
  bump_rows_generation(base / "a//");
  EXPECT_GT(first, 0u);
  EXPECT_GT(rows_share_global(base / "a"), first);

  // Mark new folders until the table starts over (the first of them is forgotten), then fill it.
  std::vector<fs::path> marked;
  for (int i = 0; marked.empty() || rows_share_global(marked.front()) != 0; ++i) {
    marked.push_back(base / ("fill-" + std::to_string(i)));
    bump_rows_generation(marked.back());
    ASSERT_LT(i, 3000);
  }
  std::vector<fs::path> table = {marked.back()};
  for (size_t i = 1; i < kMarkedFolderLimit; ++i) {
    table.push_back(base / ("full-" + std::to_string(i)));
    bump_rows_generation(table.back());
  }
  bump_rows_generation(table[7]);  // one already there: nothing is forgotten
  for (const fs::path& folder : table) ASSERT_NE(rows_share_global(folder), 0u) << folder;
  bump_rows_generation(base / "one-more");
  EXPECT_NE(rows_share_global(base / "one-more"), 0u);
  for (const fs::path& folder : table) ASSERT_EQ(rows_share_global(folder), 0u) << folder;
}

}  // namespace
}  // namespace lanternwick
