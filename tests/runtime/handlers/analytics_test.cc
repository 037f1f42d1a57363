// Usage analytics against a real data folder and a loopback stand-in for the analytics endpoint:
// the status, the switch and the notice, and what one upload does with each answer.
#include "runtime/handlers/analytics.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <span>
#include <thread>

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "core/files/private_storage.h"
#include "core/log/error_counts.h"
#include "core/statistics/installation_record.h"
#include "runtime/executor/operation_runner.h"
#include "runtime/handlers/account_events.h"
#include "tests/runtime/monitor/provider_store_test.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;
using testing::FakeAnswer;
constexpr char kEvents[] = "/api/v0/events";
constexpr int64_t T = 1'700'000'000;

class Analytics : public testing::ProviderStoreTest {
 protected:
  Analytics() { make(); }
  void make() {
    Result<Snapshot> snapshot = snapshot_copy(*store_);
    EXPECT_TRUE(snapshot.ok());
    handle_ = make_analytics_handle({fake_->base_url(), "app-key-1"}, dir_.path(), *snapshot,
                                    HttpClient::create().value(), clock_);
    ASSERT_TRUE(handle_);
  }
  std::string status() { return json::write_value(analytics_answer(*handle_)); }
  std::string member(const json::Value& answer, const char* key) {
    const json::Value* value = answer.find(key);
    return value ? json::write_value(*value) : "absent";
  }
  std::string saved() { return testing::TempDir::read(dir_.path() / kAnalyticsStateFile); }
  void queue(int n) {
    for (int i = 0; i < n; ++i) {
      ASSERT_TRUE(prepare_analytics_event(*handle_, "app_active", {{"accounts", json::Value::unsigned_integer(i)}}));
    }
  }
  void flush() { runtime_->block_on(upload_analytics(handle_, TaskContext{})); }
  size_t posts() {
    size_t n = 0;
    for (const auto& r : fake_->requests()) n += r.method == "POST" && r.target == kEvents;
    return n;
  }

  std::shared_ptr<AnalyticsHandle> handle_;
};

TEST_F(Analytics, TheNoticeHoldsSendingAndSwitchingOffEmptiesEverything) {
  EXPECT_EQ(status(),
            R"({"available":true,"enabled":true,"held":"notice","installation_id":null,"notice_pending":true,)"
            R"("notice_version":2,"sending":false,"shared_no":false})");
  EXPECT_EQ(saved(), R"({"rule":3,"installed":true,"disclosed_at":1700000000,"active_day":null,"known":{}})");
  // Queued but held: nothing goes out before the window has shown the notice.
  queue(2);
  flush();
  EXPECT_EQ(posts(), 0u);
  EXPECT_EQ(queued_event_count(*handle_), 2u);

  json::Value shown = analytics_notice_shown(*handle_);
  EXPECT_EQ(member(shown, "held"), "null");
  EXPECT_EQ(member(shown, "notice_pending"), "true");
  EXPECT_EQ(member(shown, "sending"), "true");
  EXPECT_NE(member(shown, "installation_id"), "null") << "preparing an event made the installation record";

  // Switched off: the queue, the error tally and its file go; a first choice counts as the notice seen.
  dir_.write(kErrorCountsFile, R"({"days":{"19000":{"usage_check":{"x":1}}}})");
  clock_.set_unix_secs(T + 5);
  json::Value off = set_analytics(*handle_, false);
  EXPECT_EQ(member(off, "enabled"), "false");
  EXPECT_EQ(member(off, "notice_pending"), "false");
  EXPECT_EQ(member(off, "held"), "null");
  EXPECT_EQ(queued_event_count(*handle_), 0u);
  EXPECT_FALSE(fs::exists(dir_.path() / kErrorCountsFile));
  EXPECT_FALSE(prepare_analytics_event(*handle_, "app_active", {}));
  EXPECT_EQ(saved(), R"({"rule":3,"installed":true,"disclosed_at":1700000000,"enabled":false,"notice_at":1700000005,)"
                     R"("notice_version":2,"shown_version":2,"active_day":null,"known":{}})");
  // The choice outlives the handle.
  make();
  EXPECT_EQ(member(analytics_answer(*handle_), "enabled"), "false");
  flush();
  EXPECT_EQ(posts(), 0u);
}

// The notice is stamped once: seeing it again, or being shown it afterwards, writes nothing; a
// version below the current one counts as never seen.
TEST_F(Analytics, TheNoticeIsSeenOnceAndAnOlderVersionCountsAsUnseen) {
  clock_.set_unix_secs(T + 3);
  EXPECT_EQ(member(analytics_notice_seen(*handle_), "notice_pending"), "false");
  const std::string first = saved();
  EXPECT_NE(first.find(R"("notice_at":1700000003,"notice_version":2,"shown_version":2)"), std::string::npos) << first;

  fs::remove(dir_.path() / kAnalyticsStateFile);
  clock_.set_unix_secs(T + 9);
  EXPECT_EQ(member(analytics_notice_seen(*handle_), "notice_pending"), "false");
  EXPECT_EQ(member(analytics_notice_shown(*handle_), "held"), "null");
  EXPECT_FALSE(fs::exists(dir_.path() / kAnalyticsStateFile)) << "a notice already seen wrote the state again";

  std::string older = first;
  older.replace(older.find(R"("notice_version":2)"), 18, R"("notice_version":1)");
  dir_.write(kAnalyticsStateFile, older);
  make();
  EXPECT_EQ(member(analytics_answer(*handle_), "notice_pending"), "true");
  analytics_notice_seen(*handle_);
  EXPECT_NE(saved().find(R"("notice_at":1700000009,"notice_version":2,"shown_version":2)"), std::string::npos) << saved();
}

TEST_F(Analytics, ADamagedStateIsSetAsideBeforeAFreshOneIsWritten) {
  // The person said no; the file then lost its end.
  const std::string damaged = R"({"rule":3,"installed":true,"enabled":false,"notice_version":2,"shown_)";
  dir_.write(kAnalyticsStateFile, damaged);
  make();
  EXPECT_EQ(testing::TempDir::read(dir_.path() / (std::string(kAnalyticsStateFile) + ".damaged-" + std::to_string(T))),
            damaged);
  EXPECT_EQ(saved(), R"({"rule":3,"installed":true,"disclosed_at":1700000000,"active_day":null,"known":{}})");
  // Nothing goes out before the person has seen the notice again.
  EXPECT_EQ(member(analytics_answer(*handle_), "held"), R"("notice")");
}

TEST_F(Analytics, WithoutAnEndpointOrKeyThereIsNoHandle) {
  const Snapshot none;
  auto client = HttpClient::create().value();
  EXPECT_FALSE(make_analytics_handle({fake_->base_url(), ""}, dir_.path(), none, client, clock_));
  EXPECT_FALSE(make_analytics_handle({"", "app-key-1"}, dir_.path(), none, client, clock_));
  EXPECT_EQ(json::write_value(analytics_operation(nullptr, std::nullopt).value()),
            R"({"available":false,"enabled":false,"notice_pending":false})");
  Result<json::Value> switched = analytics_operation(nullptr, true);
  ASSERT_FALSE(switched.ok());
  EXPECT_EQ(switched.message(), kAnalyticsInstalledOnly);
  // Only a loopback base is taken from the environment.
  auto env = [](std::string base) {
    return [base](const std::string& name) -> std::optional<std::string> {
      if (name == "LANTERNWICK_ANALYTICS_BASE") return base;
      if (name == "LANTERNWICK_ANALYTICS_KEY") return std::string("k");
      return std::nullopt;
    };
  };
  EXPECT_EQ(analytics_settings(env("http://127.0.0.1:9/")).base, "http://127.0.0.1:9/");
  EXPECT_EQ(analytics_settings(env("https://collector.example")).base, "");
}

TEST_F(Analytics, EachAnswerKeepsOrDropsTheBatch) {
  analytics_notice_shown(*handle_);
  queue(30);
  fake_->enqueue("POST", kEvents, FakeAnswer::json(200, "{}"));
  flush();
  ASSERT_EQ(posts(), 1u);
  const testing::ReceivedRequest sent = fake_->requests().back();
  EXPECT_EQ(std::string(sent.headers.first("app-key").value_or("")), "app-key-1");
  json::Value body = json::read_strict(sent.body).value();
  ASSERT_EQ(body.items().size(), 25u);
  const json::Value& first = body.items()[0];
  EXPECT_EQ(first.members()[0].key, "timestamp");
  EXPECT_EQ(first.find("timestamp")->as_string(), "2023-11-14T22:13:20.000Z");
  EXPECT_EQ(member(*first.find("systemProps"), "osName"), R"("Linux")");
  EXPECT_EQ(member(*first.find("props"), "environment"), R"("production")");
  EXPECT_EQ(queued_event_count(*handle_), 5u);
  EXPECT_NE(saved().find(R"("sent":true)"), std::string::npos);

  // Deferred twice: the batch stays, and the wait grows from a minute to ten.
  fake_->enqueue("POST", kEvents, FakeAnswer::json(503, ""));
  fake_->enqueue("POST", kEvents, FakeAnswer::json(503, ""));
  flush();
  EXPECT_EQ(handle_->retry_at().load(), T + 60);
  flush();
  EXPECT_EQ(posts(), 2u) << "no upload before the retry time";
  clock_.set_unix_secs(T + 60);
  flush();
  EXPECT_EQ(posts(), 3u);
  EXPECT_EQ(handle_->retry_at().load(), T + 660);
  EXPECT_EQ(queued_event_count(*handle_), 5u);

  // Refused: dropped for good; an event older than 23 hours never goes out.
  clock_.set_unix_secs(T + 660);
  fake_->enqueue("POST", kEvents, FakeAnswer::json(404, ""));
  flush();
  EXPECT_EQ(posts(), 4u);
  EXPECT_EQ(queued_event_count(*handle_), 0u);
  EXPECT_EQ(handle_->retry_at().load(), 0);
  queue(1);
  clock_.set_unix_secs(T + 660 + 82'801);
  flush();
  EXPECT_EQ(posts(), 4u);
  EXPECT_EQ(queued_event_count(*handle_), 0u);
}

TEST_F(Analytics, TheInstallationsMembersReplaceTheCallersOfTheSameName) {
  ASSERT_TRUE(prepare_analytics_event(*handle_, "app_active",
                                      {{"environment", json::Value::string("debug")},
                                       {"iid", json::Value::string("mine")},
                                       {"install_id", json::Value::string("mine")},
                                       {"accounts", json::Value::unsigned_integer(1)}}));
  const std::string id = read_installation_id(dir_.path()).value().value();
  auto queue = handle_->queue().lock();
  ASSERT_EQ(queue->size(), 1u);
  EXPECT_EQ(json::write_value(queue->front().props),
            R"({"accounts":1,"environment":"production","iid":")" + id + R"(","install_id":")" + id + R"("})");
}

// Every byte the test chooses, or none at all.
class ChosenRandom : public RandomSource {
 public:
  bool fill(std::span<uint8_t> out) override {
    if (!give) return false;
    std::fill(out.begin(), out.end(), byte);
    return true;
  }
  bool give = true;
  uint8_t byte = 0xFF;
};

TEST_F(Analytics, EventsWithinAnHourShareASessionNumberedFromTheTimeAndARandomUuid) {
  ASSERT_TRUE(load_installation(dir_.path(), clock_).ok());
  ChosenRandom random;
  Result<Snapshot> snapshot = snapshot_copy(*store_);
  ASSERT_TRUE(snapshot.ok());
  auto handle = make_analytics_handle({fake_->base_url(), "app-key-1"}, dir_.path(), *snapshot,
                                      HttpClient::create().value(), clock_, random);
  ASSERT_TRUE(handle);
  struct Step {
    int64_t at;
    uint8_t byte;
    std::string session;  // of the newest event
    uint64_t sequence;
  } steps[] = {
      // UUID ffffffff-ffff-4fff-bfff-ffffffffffff is 83213055 modulo 100000000.
      {T, 0xFF, "170000000083213055", 0},
      {T + 3600, 0x00, "170000000083213055", 1},
      {T + 3500, 0x00, "170000000083213055", 2},  // the clock went back
      // UUID 00000000-0000-4000-8000-000000000000 is 48452352 modulo 100000000.
      {T + 3500 + 3601, 0x00, "170000710148452352", 3},
  };
  for (const Step& step : steps) {
    clock_.set_unix_secs(step.at);
    random.byte = step.byte;
    EXPECT_TRUE(prepare_analytics_event(*handle, "app_active", {})) << step.at;
    auto queue = handle->queue().lock();
    ASSERT_FALSE(queue->empty());
    EXPECT_EQ(queue->back().session_id, step.session) << step.at;
    EXPECT_EQ(queue->back().sequence, step.sequence) << step.at;
  }
  // A new session needs random bytes: without them the event is dropped.
  random.give = false;
  clock_.set_unix_secs(T + 3500 + 3601 + 3601);
  EXPECT_FALSE(prepare_analytics_event(*handle, "app_active", {}));
  EXPECT_EQ(queued_event_count(*handle), 4u);
}

TEST_F(Analytics, ASharedNoSwitchesOffAStateWithoutAChoice) {
  analytics_notice_shown(*handle_);
  queue(1);
  Installation installation = read_installation(dir_.path()).value().value();
  ASSERT_TRUE(write_private_file((dir_.path() / kInstallationFile).string(),
                                 R"({"version":1,"id":")" + installation.id + R"(","analytics":false})")
                  .ok());
  flush();
  EXPECT_EQ(posts(), 0u);
  EXPECT_EQ(queued_event_count(*handle_), 0u);
  json::Value answer = analytics_answer(*handle_);
  EXPECT_EQ(member(answer, "enabled"), "false");
  EXPECT_EQ(member(answer, "shared_no"), "true");
  // The person's own choice overrides it.
  EXPECT_EQ(member(set_analytics(*handle_, true), "shared_no"), "false");
  EXPECT_EQ(member(analytics_answer(*handle_), "sending"), "true");
}

TEST_F(Analytics, KnownAccountsFollowTheStoreEvenWhileSwitchedOff) {
  Snapshot three;
  three.accounts = {testing::account(1), testing::account(2, "default", Provider::codex),
                    testing::account(3, "default", Provider::claude, AccountKind::setup_token)};
  set_analytics(*handle_, false);
  track_known_accounts(*handle_, three, "sync");
  EXPECT_NE(saved().find(testing::id(3) + R"(":["claude","setup_token"])"), std::string::npos);
  set_analytics(*handle_, true);
  // The accounts added while off are not reported now; the same accounts in another order raise nothing.
  std::reverse(three.accounts.begin(), three.accounts.end());
  track_known_accounts(*handle_, three, "sync");
  EXPECT_EQ(queued_event_count(*handle_), 0u);
  three.accounts.erase(three.accounts.begin() + 1);  // the Codex account
  track_known_accounts(*handle_, three, "sync");
  ASSERT_EQ(queued_event_count(*handle_), 1u);
  const AnalyticsEvent removed = handle_->queue().lock()->front();
  EXPECT_EQ(removed.name, "account_removed");
  EXPECT_EQ(member(removed.props, "accounts"), "2");
  EXPECT_EQ(member(removed.props, "provider"), R"("codex")");
  EXPECT_EQ(member(removed.props, "kind"), R"("oauth")");
}

TEST_F(Analytics, AnAddedAccountAndASelectionAreSentAfterTheirOperations) {
  set_analytics(*handle_, true);
  auto state = std::make_shared<RuntimeState>(store_, dir_.path());
  state->set_analytics_handle(handle_);
  fake_->set_fallback("POST", kEvents, FakeAnswer::json(200, "{}"));
  auto run = [&](Operation operation) {
    Result<json::Value> answer = runtime_->block_on(run_operation(std::move(operation), state, TaskContext{}));
    EXPECT_TRUE(answer.ok()) << answer.message();
  };
  // The flush runs on its own: wait for its request, and for it to end, since a flush started
  // while another runs does nothing.
  auto event = [&](size_t n) {
    while (posts() < n) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    while (handle_->flush_running().load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::vector<testing::ReceivedRequest> all;
    for (const auto& r : fake_->requests()) {
      if (r.method == "POST") all.push_back(r);
    }
    EXPECT_EQ(all.size(), n);
    EXPECT_EQ(std::string(all.back().headers.first("app-key").value_or("")), "app-key-1");
    json::Value body = json::read_strict(all.back().body).value();
    EXPECT_EQ(body.items().size(), 1u);
    return body.items()[0];
  };
  op::Add add;
  add.label = "One";
  add.provider = Provider::claude;
  add.kind = AccountKind::oauth;
  add.pool = "default";
  add.secret = R"({"claudeAiOauth":{"accessToken":"sk-ant-oat01-one","refreshToken":"sk-ant-ort01-one",)"
               R"("expiresAt":4102444800000}})";
  run(Operation(add));
  const json::Value added = event(1);
  EXPECT_EQ(added.find("eventName")->as_string(), "account_added");
  const std::string id = read_installation(dir_.path()).value().value().id;
  EXPECT_EQ(id[14], '4') << "a version-4 id";
  EXPECT_EQ(json::write_value(*added.find("props")),
            R"({"accounts":1,"environment":"production","iid":")" + id + R"(","install_id":")" + id +
                R"(","kind":"oauth","method":"manual","provider":"claude"})");
  EXPECT_EQ(member(*added.find("systemProps"), "osName"), R"("Linux")");

  op::Select select;
  select.provider = Provider::claude;
  select.pool = "default";
  select.id = snapshot_copy(*store_).value().accounts.at(0).id;
  run(Operation(select));
  const json::Value switched = event(2);
  EXPECT_EQ(switched.find("eventName")->as_string(), "account_switched");
  EXPECT_EQ(member(*switched.find("props"), "cause"), R"("manual")");
  EXPECT_EQ(member(*switched.find("props"), "target"), R"("managed")");
  EXPECT_EQ(read_installation(dir_.path()).value().value().id, id) << "the installation record is made once";
}

}  // namespace
}  // namespace lanternwick
