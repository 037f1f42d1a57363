#include "proxy/usage_evidence_writer.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "tests/support/store_fixture.h"

namespace lanternwick {
namespace {

using namespace std::chrono_literals;

Usage reading(double percent) {
  Usage usage;
  usage.windows = {{"five_hour", percent, std::nullopt}};
  usage.used_percent = percent;
  usage.observed_at = 1'700'000'000;
  usage.source = "response_headers";
  return usage;
}

// Records what the writer recorded; the first recording waits until the test lets it go.
struct Recorder {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::pair<std::string, double>> records;
  std::vector<std::chrono::steady_clock::duration> sleeps;
  std::promise<void> release_first;
  std::shared_future<void> first_released = release_first.get_future().share();

  void wait_for_records(size_t count) {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 30s, [&] { return records.size() >= count; })) << records.size();
  }
  // The writer's recording.
  void record(const std::string& id, const Usage& usage) {
    bool first;
    {
      std::lock_guard lock(mutex);
      first = records.empty();
      records.emplace_back(id, usage.used_percent);
    }
    changed.notify_all();
    if (first) first_released.wait();
  }
};

TEST(UsageEvidenceWriter, LatestReadingPerAccountAtMostOneBatchASecond) {
  // Declared before the runtime, so the writer's task is gone before they are.
  ManualClock clock;
  Recorder rec;
  RuntimeConfig config;
  config.worker_threads = 2;
  auto runtime = std::move(AsyncRuntime::start(config)).value();
  auto writer = UsageEvidenceWriter::create(
      *runtime,
      [&](const std::string& id, const Credential& used, const Usage& usage) {
        EXPECT_EQ(used.access_token, "token-of-" + id);
        rec.record(id, usage);
      },
      clock,
      [&](std::chrono::steady_clock::duration wait) -> Task<void> {
        {
          std::lock_guard lock(rec.mutex);
          rec.sleeps.push_back(wait);
        }
        clock.advance(wait);
        co_return;
      });

  writer->submit("a", Credential{"token-of-a"}, reading(10));
  rec.wait_for_records(1);
  // While the first recording runs, three more readings arrive; only a's latest is kept.
  writer->submit("a", Credential{"token-of-a"}, reading(20));
  writer->submit("b", Credential{"token-of-b"}, reading(5));
  writer->submit("a", Credential{"token-of-a"}, reading(30));
  rec.release_first.set_value();
  rec.wait_for_records(3);

  std::lock_guard lock(rec.mutex);
  EXPECT_EQ(rec.records, (std::vector<std::pair<std::string, double>>{{"a", 10}, {"a", 30}, {"b", 5}}));
  ASSERT_FALSE(rec.sleeps.empty());
  EXPECT_EQ(rec.sleeps.front(), std::chrono::steady_clock::duration(1s)) << "the second batch waits out the second";
}

// A reading that waits out the batch's second is recorded by a flush at once, and the flush
// waits for a batch being recorded.
TEST(UsageEvidenceWriter, AFlushRecordsWhatWaitsForTheNextBatch) {
  ManualClock clock;
  Recorder rec;
  auto second_over = std::make_shared<AsyncGate>(false);  // the batch's second never passes by itself
  RuntimeConfig config;
  config.worker_threads = 2;
  auto runtime = std::move(AsyncRuntime::start(config)).value();
  auto writer = UsageEvidenceWriter::create(
      *runtime,
      [&](const std::string& id, const Credential&, const Usage& usage) { rec.record(id, usage); }, clock,
      [second_over](std::chrono::steady_clock::duration) -> Task<void> { co_await second_over->wait_open(); });

  writer->submit("a", Credential{"token-of-a"}, reading(10));
  rec.wait_for_records(1);
  writer->submit("b", Credential{"token-of-b"}, reading(5));
  // While the first batch is held, no flush ends as done, however long it may take.
  EXPECT_FALSE(runtime->block_on(writer->flush(100ms))) << "the first batch is still being recorded";
  rec.wait_for_records(2);
  rec.release_first.set_value();
  EXPECT_TRUE(runtime->block_on(writer->flush(24h)));
  {
    std::lock_guard lock(rec.mutex);
    EXPECT_EQ(rec.records, (std::vector<std::pair<std::string, double>>{{"a", 10}, {"b", 5}}));
  }
  second_over->open();
}

}  // namespace
}  // namespace lanternwick

namespace lanternwick {
namespace {

class UsageEvidenceStore : public testing::StoreTest {};

// Waits until the condition holds.
template <class F>
void wait_until(F&& condition) {
  while (!condition()) std::this_thread::sleep_for(10ms);
}

TEST_F(UsageEvidenceStore, StoresTheReadingWithTheCredentialTheRequestUsed) {
  open();
  auto account = add("Work", "access-1");
  ASSERT_TRUE(account.ok()) << account.message();
  RuntimeConfig config;
  config.worker_threads = 1;
  auto runtime = std::move(AsyncRuntime::start(config)).value();
  auto writer = UsageEvidenceWriter::for_store(*runtime, store_, clock_);
  Usage usage = reading(42);
  usage.observed_at = clock_.unix_now_secs();
  writer->submit(account->id, testing::sign_in("access-1"), usage);
  wait_until([&] {
    auto stored = current().accounts.at(0).usage;
    return stored && stored->used_percent == 42;
  });
  runtime.reset();
}

}  // namespace
}  // namespace lanternwick
