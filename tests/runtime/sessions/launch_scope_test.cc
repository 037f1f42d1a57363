// The launch scope in an operation's task context, and the check of a launcher's names.
#include "runtime/sessions/launch_scope.h"

#include <gtest/gtest.h>

#include "base/json/json_writer.h"
#include "core/files/private_storage.h"
#include "core/sessions/launch_records.h"
#include "tests/support/store_fixture.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;

class LaunchScopes : public testing::StoreTest {
 protected:
  void SetUp() override {
    open();
    RuntimeConfig config;
    config.worker_threads = 1;
    runtime_ = std::move(AsyncRuntime::start(config)).value();
  }
  // Registers launch `id` in the context's scope, as a launch does.
  void register_launch(const TaskContext& context, const std::string& id) {
    const fs::path home = dir_.path() / "runtimes" / id;
    ASSERT_TRUE(ensure_private_dir((dir_.path() / "runtimes").string()).ok());
    ASSERT_TRUE(ensure_private_dir(home.string()).ok());
    ASSERT_TRUE(write_launch_session_record(dir_.path(), home, json::Value::object(), id, std::nullopt,
                                            launch_scope_of(context), clock_)
                    .ok());
  }
  Result<json::Value> run(std::optional<LaunchedBy> by, ScopedOperation inner) {
    return runtime_->block_on(run_in_launch_scope(std::move(by), TaskContext{}, std::move(inner), clock_));
  }
  std::string field(const std::string& id, std::string_view key) {
    std::optional<json::Value> record = read_launch_record(dir_.path(), id);
    const json::Value* value = record ? record->find(key) : nullptr;
    return value ? json::write_value(*value) : "absent";
  }

  std::unique_ptr<AsyncRuntime> runtime_;
};

TEST_F(LaunchScopes, AnswersNameTheLaunchAndFailuresMarkIt) {
  LaunchedBy bot;
  bot.by = "ci-bot";
  bot.surface = "cli";
  Result<json::Value> answer = run(bot, [&](TaskContext context) -> Task<Result<json::Value>> {
    register_launch(context, "a1");
    // A nested scope without a launcher of its own carries the outer one, and its launch is its own.
    LaunchedBy seen;
    Result<json::Value> nested = co_await run_in_launch_scope(
        std::nullopt, context,
        [&](TaskContext inner) -> Task<Result<json::Value>> {
          seen = launch_scope_of(inner)->launched_by;
          register_launch(inner, "a2");
          co_return json::Value::array();
        },
        clock_);
    EXPECT_EQ(seen.by, "ci-bot");
    EXPECT_EQ(json::write_value(*nested), "[]");
    co_return json::Value::object({{"message", json::Value::string("ok")}});
  });
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(json::write_value(*answer), R"({"launch_id":"a1","message":"ok"})");
  EXPECT_EQ(field("a1", "launched_by"), R"({"by":"ci-bot","caller_launch_id":null,"caller_program":null,)"
                                        R"("caller_project":null,"parent":null,"surface":"cli"})");

  Result<json::Value> failed = run(std::nullopt, [&](TaskContext context) -> Task<Result<json::Value>> {
    register_launch(context, "b1");
    co_return Error{"Terminal could not open."};
  });
  EXPECT_EQ(failed.message(), "Terminal could not open.");
  EXPECT_EQ(field("b1", "ended"), R"("not_started")");
  EXPECT_EQ(field("b1", "ended_at"), std::to_string(clock_.unix_now_secs()));
  EXPECT_EQ(field("a1", "ended"), "absent");

  // A clock before the epoch, by seconds or by less than one, leaves the ending time unknown.
  const std::pair<const char*, std::chrono::nanoseconds> early_clocks[] = {
      {"c1", std::chrono::seconds(-5)}, {"c2", std::chrono::milliseconds(-500)}};
  for (const auto& [id, before_epoch] : early_clocks) {
    clock_.set_unix_secs(0);
    clock_.advance(before_epoch);
    const std::string launch = id;
    Result<json::Value> early = run(std::nullopt, [&](TaskContext context) -> Task<Result<json::Value>> {
      register_launch(context, launch);
      co_return Error{"Terminal could not open."};
    });
    EXPECT_FALSE(early.ok()) << launch;
    EXPECT_EQ(field(launch, "ended"), R"("not_started")") << launch;
    EXPECT_EQ(field(launch, "ended_at"), "null") << launch;
  }
}

TEST_F(LaunchScopes, LauncherNamesFollowTheirRules) {
  fs::create_directories(dir_.path() / "work");
  const std::string work = fs::canonical(dir_.path() / "work").string();
  ASSERT_TRUE(change([&](Snapshot& s) { s.projects.push_back(testing::group("team", work)); }).ok());
  struct Case {
    op::LaunchedBy given;
    std::string refusal;
  };
  auto by = [](std::function<void(op::LaunchedBy&)> edit) {
    op::LaunchedBy b;
    edit(b);
    return b;
  };
  const Case cases[] = {
      {by([](auto& b) { b.by = std::string(64, 'a'); }), ""},
      {by([](auto& b) { b.by = std::string(65, 'a'); }), launch_scope_message::kLauncherName},
      {by([](auto& b) { b.by = "two words"; }), launch_scope_message::kLauncherName},
      {by([](auto& b) { b.parent = "a_b"; }), launch_scope_message::kParent},
      {by([](auto& b) { b.model = "-m"; }), launch_scope_message::kStep},
      {by([](auto& b) { b.step = op::ModelStep{"s1", std::nullopt}; }), launch_scope_message::kStep},
  };
  for (const Case& c : cases) {
    Result<LaunchedBy> checked = check_launch_names(c.given, *store_);
    EXPECT_EQ(checked.ok() ? "" : checked.message(), c.refusal);
  }
  Result<LaunchedBy> cleaned = check_launch_names(by([&](auto& b) {
                                                    b.lane = "Hotfix";
                                                    b.caller_program = "  /usr/bin/my tool --flag";
                                                    b.caller_launch_id = "bad_id";
                                                    b.caller_project = "given";
                                                    b.caller_folder = work;
                                                  }),
                                                  *store_);
  ASSERT_TRUE(cleaned.ok());
  EXPECT_FALSE(cleaned->lane);
  EXPECT_EQ(cleaned->caller_program, "my");
  EXPECT_FALSE(cleaned->caller_launch_id);
  EXPECT_EQ(cleaned->caller_project, "team");
}

}  // namespace
}  // namespace lanternwick
