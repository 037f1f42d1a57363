// The `statistics` operation end to end: requests sent through the local proxy to the provider
// stand-in, folded into the service's statistics under their repositories' keys, answered with
// the service and, after the last save, without it from "statistics.json".
#include <gtest/gtest.h>

#include "async/http/http_client.h"
#include "base/json/json_writer.h"
#include "core/accounts/account_selection.h"
#include "core/sessions/launch_records.h"
#include "core/statistics/statistics_file.h"
#include "proxy/proxy_server.h"
#include "runtime/executor/executor.h"
#include "runtime/operations/operation_json.h"
#include "tests/runtime/monitor/provider_store_test.h"
#include "tests/support/git_fixture.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;
using testing::FakeAnswer;
using namespace std::chrono_literals;

constexpr int64_t kNow = 1'797'508'800;  // 2026-12-17 12:00:00 UTC

std::string member(const json::Value& v, std::string_view name) {
  const json::Value* found = v.is_object() ? v.find(name) : nullptr;
  return found ? json::write_value(*found) : "absent";
}

class StatisticsArm : public testing::ProviderStoreTest {
 protected:
  StatisticsArm() {
    clock_.set_unix_secs(kNow);
    root_ = fs::canonical(dir_.path());
    git_.repository(root_ / "home/src/app", "git@github.com:acme/app.git");
    git_.worktree(root_ / "home/src/app", root_ / "home/src/app-fix", "fix");
    fs::create_directories(root_ / "home/src/app/sub");
    fs::create_directories(root_ / "tmp/alpha");
    EXPECT_TRUE(change([&](Snapshot& s) {
                  Project g = testing::group("g", (root_ / "home/src/app").string());
                  g.name = "App";
                  s.projects.push_back(g);
                }).ok());
    auto account = add("A", "sk-ant-oat01-a", "g");
    EXPECT_TRUE(account.ok()) << account.message();
    account_ = account->id;
    EXPECT_TRUE(select_pool_account(*store_, Provider::claude, "g", account_, std::nullopt, std::nullopt, true).ok());

    fake_->set_fallback(FakeAnswer::json(200, R"({"type":"message","usage":{"input_tokens":5,"output_tokens":2}})"));
    ProxyConfig config;
    config.claude_base = config.openai_base = config.chatgpt_base = fake_->base_url();
    config.store = store_;
    config.bind_retry_wait = 1ms;
    auto started = runtime_->block_on(start_proxy_server(std::move(config)));
    EXPECT_TRUE(started.ok()) << started.message();
    proxy_ = std::make_shared<ProxyHandle>(std::move(*started));
    FolderBindings bindings;
    bindings.folders = {folder("home/src/app/sub"), folder("home/src/app-fix"), folder("tmp/alpha") + "/"};
    proxy_->cells().folder_bindings->store(bindings);
    service_ = std::make_shared<RuntimeState>(store_, dir_.path(), load_statistics(dir_.path(), kNow, log_), proxy_);
  }
  ~StatisticsArm() override {
    if (proxy_) runtime_->block_on(stop_proxy_server(*proxy_, 2s));
  }

  std::string folder(const std::string& rel) const { return (root_ / rel).string(); }

  // One request through group g's route from `cwd`, with `session` when given.
  void request_from(const std::string& cwd, const std::string& session = "") {
    auto client = HttpClient::create().value();
    ClientRequest request;
    request.method = "POST";
    request.url = "http://" + proxy_->address() + "/claude/g/v1/messages";
    request.headers = {{"authorization", "Bearer " + proxy_->token()}, {"user-agent", "claude-cli/2.0"}};
    if (!session.empty()) request.headers.add("x-claude-code-session-id", session);
    request.body = R"({"model":"claude-sonnet-4-5","max_tokens":10,"system":"<cwd>)" + cwd + R"(</cwd>"})";
    auto answer = runtime_->block_on(client->send(std::move(request)));
    ASSERT_TRUE(answer.ok());
    EXPECT_EQ(answer->status, 200);
  }

  Result<json::Value> run(const std::string& operation, std::shared_ptr<RuntimeState> service) {
    auto parsed = parse_operation(operation);
    EXPECT_TRUE(parsed.ok()) << operation;
    if (!parsed.ok()) return parsed.error();
    return runtime_->block_on(execute_operation(std::move(*parsed), store_, dir_.path(), std::move(service)));
  }

  fs::path root_;
  testing::GitHome git_{fs::canonical(dir_.path()) / "git-home"};
  std::string account_;
  std::shared_ptr<ProxyHandle> proxy_;
  std::shared_ptr<RuntimeState> service_;
};

TEST_F(StatisticsArm, RequestsCountUnderTheirRepositoryAndTheAnswerSurvivesTheStop) {
  request_from(folder("home/src/app/sub"), "s1");
  request_from(folder("home/src/app-fix"), "s1");
  request_from(folder("home/src/app-fix"));
  request_from(folder("tmp/alpha") + "/");

  auto live = run(R"({"operation":"statistics","days":7})", service_);
  ASSERT_TRUE(live.ok()) << live.message();
  const json::Value& projects = *live->find("projects");
  ASSERT_EQ(projects.items().size(), 2u) << json::write_value(projects);
  const json::Value& app = projects.items()[0];
  EXPECT_EQ(member(app, "project"), R"("github.com/acme/app")");
  EXPECT_EQ(member(app, "name"), R"("app")");
  EXPECT_EQ(member(app, "requests"), "3");
  EXPECT_EQ(member(app, "groups"), R"([{"name":"App","pool":"g"}])");
  const json::Value& alpha = projects.items()[1];
  EXPECT_EQ(member(alpha, "project"), "\"" + folder("tmp/alpha") + "/\"");
  EXPECT_EQ(member(alpha, "name"), R"("alpha")");
  EXPECT_EQ(member(alpha, "requests"), "1");
  EXPECT_EQ(member(*live->find("total"), "requests"), "4");
  EXPECT_EQ(member(*live->find("total"), "input_tokens"), "20");
  EXPECT_EQ(member(*live->find("switching"), "rotations"), "0");
  EXPECT_EQ(member(*live, "days"), "7");

  // Sessions: the one named, and a launch that names it twice.
  auto session = run(R"({"operation":"statistics","session":"s1"})", service_);
  ASSERT_TRUE(session.ok());
  EXPECT_EQ(member(*session, "found"), "true");
  EXPECT_EQ(member(*session->find("total"), "requests"), "2");
  ASSERT_TRUE(write_launch_record(dir_.path(), "L1",
                                  json::Value::object({{"provider_session_id", json::Value::string("s1")},
                                                       {"nested_sessions", json::Value::array({json::Value::string("s1")})}}))
                  .ok());
  auto launch = run(R"({"operation":"statistics","launch_id":"L1"})", service_);
  ASSERT_TRUE(launch.ok());
  EXPECT_EQ(member(*launch, "sessions"), R"(["s1"])");
  for (const auto& [operation, message] : std::vector<std::pair<std::string, std::string>>{
           {R"({"operation":"statistics","session":"s1","launch_id":"L1"})", "Name a session or a launch, not both."},
           {R"({"operation":"statistics","session":"a/b"})",
            "A session id is 1 to 128 letters, digits, dots, underscores or hyphens."},
           {R"({"operation":"statistics","launch_id":"L9"})", "No launch with this id is recorded here."}}) {
    auto refused = run(operation, service_);
    ASSERT_FALSE(refused.ok()) << operation;
    EXPECT_EQ(refused.message(), message);
  }

  // The stop's last save, then the same rows without the service.
  flush_statistics(service_->statistics(), dir_.path(), kNow, /*force=*/true, log_);
  auto saved = run(R"({"operation":"statistics","days":7})", nullptr);
  ASSERT_TRUE(saved.ok()) << saved.message();
  EXPECT_EQ(json::write_value(*saved->find("projects")), json::write_value(projects));
  EXPECT_EQ(json::write_value(*saved->find("routes")), json::write_value(*live->find("routes")));
  EXPECT_EQ(member(*run(R"({"operation":"statistics","session":"s1"})", nullptr), "found"), "true");
}

}  // namespace
}  // namespace lanternwick
