// `capacity` and `session_rows` reads through their shares, on a real store and data folder: a read within three
// seconds is served from the last one even when the file changed behind it, a change of the
// session limit and a session end mark the folder so that the next read computes, a refused
// change marks nothing (and a refused group request is never served a shared read), the rows of
// every machine take this computer's part from the share, and a revealed caller's answer reaches
// a plain caller only with the isolated names hidden.
#include <gtest/gtest.h>

#include "base/json/json_writer.h"
#include "runtime/control/control_server.h"
#include "runtime/executor/executor.h"
#include "runtime/executor/operation_runner.h"
#include "runtime/handlers/capacity_handlers.h"
#include "runtime/operations/operation_json.h"
#include "runtime/sessions/session_caches.h"
#include "runtime/sessions/session_end.h"
#include "runtime/state/rows_share.h"
#include "tests/support/store_fixture.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class SharedAnswers : public testing::StoreTest {
 protected:
  SharedAnswers() {
    RuntimeConfig config;
    config.worker_threads = 2;
    runtime_ = std::move(AsyncRuntime::start(config)).value();
    open();
  }

  Result<json::Value> execute(const std::string& text) {
    auto parsed = parse_operation(text);
    EXPECT_TRUE(parsed.ok()) << text;
    if (!parsed.ok()) return parsed.error();
    return runtime_->block_on(execute_operation(std::move(*parsed), store_, dir_.path(), nullptr));
  }
  // The machine limit a `capacity` read answers.
  std::string cap() {
    auto answer = execute(R"({"operation":"capacity"})");
    if (!answer.ok()) return "error: " + answer.message();
    return json::write_value(*answer->find("cap"));
  }
  // Changes the limit in the file without the executor, so no answer is marked stale.
  void change_behind(uint32_t cap) {
    ASSERT_TRUE(set_session_limit(dir_.path(), cap, BoardStep::keep, std::nullopt, false, {}, 1'700'000'000).ok());
  }

  std::unique_ptr<AsyncRuntime> runtime_;
};

TEST_F(SharedAnswers, ACapacityReadIsSharedUntilTheFolderChangesOrThreeSecondsPass) {
  EXPECT_EQ(cap(), "null");
  change_behind(5);
  clock_.advance(2900ms);
  EXPECT_EQ(cap(), "null");
  clock_.advance(100ms);
  EXPECT_EQ(cap(), "5");

  // A change through the executor marks the folder once it is stored.
  ASSERT_TRUE(execute(R"({"operation":"capacity","cap":7})").ok());
  EXPECT_EQ(cap(), "7");
  // A refused change marks nothing.
  change_behind(8);
  EXPECT_EQ(execute(R"({"operation":"capacity","cap":501})").message(), capacity_message::kLimitRange);
  EXPECT_EQ(cap(), "7");
  // A session end marks the folder before it looks for the session, so even one that fails does.
  EXPECT_FALSE(execute(R"({"operation":"session_end","launch_id":"no-such-launch"})").ok());
  EXPECT_EQ(cap(), "8");
  // A group named without its limit or its clearing is refused, even while a read is shared.
  const Result<json::Value> group_alone = execute(R"({"operation":"capacity","group":"g"})");
  ASSERT_FALSE(group_alone.ok());
  EXPECT_EQ(group_alone.message(), capacity_message::kGroupOneOf);
}

// The sessions list is shared the same way: a parked session written behind it shows only once an
// operation that changes sessions marked the folder. The rows of every machine take this
// computer's part from the same share.
TEST_F(SharedAnswers, SessionRowsAreSharedUntilASessionChangeMarksTheFolder) {
  auto shows_parked = [&](const char* operation) {
    auto answer = execute(std::string(R"({"operation":")") + operation + R"("})");
    EXPECT_TRUE(answer.ok()) << answer.message();
    if (!answer.ok()) return false;
    const json::Value* rows = answer->find("rows");
    if (const json::Value* here = answer->find("here")) {
      EXPECT_EQ(json::write_value(*answer->find("machines")), "[]");
      EXPECT_EQ(answer->members().size(), 2u);
      rows = here->find("rows");
    }
    return rows != nullptr && json::write_value(*rows).find("closed:P") != std::string::npos;
  };
  EXPECT_FALSE(shows_parked("session_rows"));
  const int64_t now = clock_.unix_now_secs();
  dir_.write("resumable.jsonl", R"({"session":"P","reason":"parked","cwd":"/w","at":)" + std::to_string(now - 50) + "}\n");
  EXPECT_FALSE(shows_parked("session_rows"));
  EXPECT_FALSE(shows_parked("session_rows_everywhere"));
  EXPECT_FALSE(execute(R"({"operation":"session_end","launch_id":"no-such-launch"})").ok());
  EXPECT_TRUE(shows_parked("session_rows_everywhere"));
  EXPECT_TRUE(shows_parked("session_rows"));
}

// A computed sessions list times its wait for the turn, its copy of the store and its recovery
// status; without the running service the recovery status is refused before the recovery share's
// turn, so that turn is not timed. A shared list times nothing.
TEST_F(SharedAnswers, ASessionsListTimesItsTurnItsStoreCopyAndItsRecoveryStatus) {
  auto measured = [&] {
    auto measurements = std::make_shared<RequestMeasurements>();
    TaskContext context;
    context.put(measurements);
    auto parsed = parse_operation(R"({"operation":"session_rows"})");
    EXPECT_TRUE(parsed.ok());
    auto answer = runtime_->block_on(execute_operation(std::move(*parsed), store_, dir_.path(), nullptr, context));
    EXPECT_TRUE(answer.ok()) << answer.message();
    std::vector<std::string> names;
    for (const auto& step : measurements->steps()) {
      if (step.first.ends_with("turn_ms") || step.first == "snapshot_ms" || step.first == "recovery_ms") {
        names.push_back(step.first);
      }
    }
    return names;
  };
  EXPECT_EQ(measured(), (std::vector<std::string>{"rows_turn_ms", "snapshot_ms", "recovery_ms"}));
  EXPECT_TRUE(measured().empty());
}

// Every operation that changes sessions marks the folder before its first check, so even one that
// is refused leaves the next sessions list to read afresh.
TEST_F(SharedAnswers, EveryOperationThatChangesSessionsMarksTheFolderFirst) {
  const std::string changes[] = {
      R"({"operation":"session_continue","session_id":"no-such-session"})",
      R"({"operation":"sessions_restart_apply","digest":"d","reason":"r"})",
      R"({"operation":"sessions_restart_cancel","wave":"no-such-wave"})",
      R"({"operation":"session_end","launch_id":"no_such_launch"})",
      R"({"operation":"session_close_copy","session_id":"no-such-session"})",
      R"({"operation":"dispatch_stop","launch_id":"no-such-launch"})",
  };
  for (const std::string& change : changes) {
    const uint64_t before = rows_share_global(dir_.path());
    EXPECT_FALSE(execute(change).ok()) << change;
    EXPECT_GT(rows_share_global(dir_.path()), before) << change;
  }
}

// A restart wave's apply and cancel mark the folder's rows and nothing else: the session pictures
// stay until a launch registers or ends.
TEST_F(SharedAnswers, ARestartWavesApplyAndCancelKeepTheSessionPictures) {
  for (const std::string change : {R"({"operation":"sessions_restart_apply","digest":"d","reason":"r"})",
                                   R"({"operation":"sessions_restart_cancel","wave":"no-such-wave"})"}) {
    const uint64_t pictures = session_cache_generation();
    const uint64_t rows = rows_share_global(dir_.path());
    EXPECT_FALSE(execute(change).ok()) << change;
    EXPECT_GT(rows_share_global(dir_.path()), rows) << change;
    EXPECT_EQ(session_cache_generation(), pictures) << change;
  }
}

// A session end whose id cannot name a launch is refused as an unknown launch, here and for
// another machine alike, and still marks the folder.
TEST_F(SharedAnswers, ASessionEndRefusesAnIdThatNamesNoLaunch) {
  for (const std::string& id : {std::string("no_such_launch"), std::string(), std::string(65, 'a')}) {
    for (const std::string& target : {std::string(), std::string(R"(,"target":"box")")}) {
      const uint64_t before = rows_share_global(dir_.path());
      const Result<json::Value> ended =
          execute(R"({"operation":"session_end","launch_id":")" + id + "\"" + target + "}");
      EXPECT_EQ(ended.ok() ? "(ok)" : ended.message(), session_end_message::kNoLaunch) << id << target;
      EXPECT_GT(rows_share_global(dir_.path()), before) << id << target;
    }
  }
}

TEST_F(SharedAnswers, ARevealedAnswerReachesAPlainCallerOnlyWithIsolatedNamesHidden) {
  const std::string folder = (dir_.path() / "src" / "acme-web").string();
  fs::create_directories(folder);
  const Status changed = change([&](Snapshot& s) {
                Organization acme;
                acme.id = "0a1b2c3d-0000-4000-8000-000000000001";
                acme.created_at = 1'600'000'000;
                acme.name = "Acme";
                s.organizations.push_back(acme);
                s.isolated_organizations = {acme.id};
                Project web = testing::group("web", folder);
                web.name = "Acme Web";
                web.organizations = {acme.id};
                s.projects.push_back(web);
              });
  ASSERT_TRUE(changed.ok()) << changed.message();
  auto service = std::make_shared<RuntimeState>(store_, dir_.path());
  auto run = [&](const std::string& text) {
    auto parsed = parse_operation(text);
    EXPECT_TRUE(parsed.ok()) << text;
    auto answer = runtime_->block_on(run_window_operation(std::move(*parsed), service));
    EXPECT_TRUE(answer.ok()) << answer.message();
    return answer.ok() ? json::write_value(*answer->find("last_change")) : std::string();
  };
  run(R"({"operation":"revealed","inner":{"operation":"capacity","cap":4,"reason":"room for Acme Web"}})");
  const std::string revealed = run(R"({"operation":"revealed","inner":{"operation":"capacity"}})");
  EXPECT_NE(revealed.find("room for Acme Web"), std::string::npos) << revealed;
  // Within the three seconds the plain caller is served the same stored answer, hidden.
  change_behind(9);
  const std::string plain = run(R"({"operation":"capacity"})");
  EXPECT_NE(plain.find("room for [isolated group]"), std::string::npos) << plain;
  EXPECT_EQ(plain.find("Acme"), std::string::npos) << plain;
  EXPECT_EQ(run(R"({"operation":"revealed","inner":{"operation":"capacity"}})"), revealed);
}

}  // namespace
}  // namespace lanternwick
