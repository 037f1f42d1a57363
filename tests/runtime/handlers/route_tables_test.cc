// The proxy's route tables follow the changes operations make, before they answer: run through
// the executor against a real store, a running proxy and the route writer's files, with the
// proxy's admission asked about a folder's capability after each change.
#include "runtime/handlers/route_tables.h"

#include <gtest/gtest.h>

#include "async/async_runtime.h"
#include "core/credentials/proxy_capabilities.h"
#include "core/organizations/claude_route.h"
#include "core/organizations/folder_routes.h"
#include "core/organizations/released_folders.h"
#include "proxy/proxy_server.h"
#include "proxy/request_admission.h"
#include "runtime/executor/executor.h"
#include "runtime/operations/operation_json.h"
#include "tests/support/store_fixture.h"

namespace lanternwick::testing {
namespace {

namespace fs = std::filesystem;

// Group "alpha" has two Claude accounts and folder A; "beta" has folder B and no account, so no
// route; "delta" is switched off, which routes its folder D to itself without an account.
class RouteTables : public StoreTest {
 protected:
  void SetUp() override {
    open();
    root_ = fs::canonical(work_.path());
    for (const char* name : {"a", "b", "d", "m", "n"}) fs::create_directories(root_ / name);
    ASSERT_TRUE(change([&](Snapshot& s) {
                  Project delta = group("delta", folder("d"));
                  delta.off = true;
                  s.projects = {group("alpha", folder("a")), group("beta", folder("b")), delta};
                  s.accounts = {account(1, "alpha"), account(2, "alpha")};
                }).ok());
    RuntimeConfig config;
    config.worker_threads = 1;
    runtime_ = std::move(AsyncRuntime::start(config)).value();
    ProxyConfig proxy_config;
    proxy_config.store = store_;
    auto started = runtime_->block_on(start_proxy_server(std::move(proxy_config)));
    ASSERT_TRUE(started.ok()) << started.message();
    proxy_ = std::make_shared<ProxyHandle>(std::move(*started));
    state_ = std::make_shared<RuntimeState>(store_, dir_.path(), nullptr, proxy_);
    state_->set_native_access(false);  // the person's own sign-ins stay out of the test
    fill_route_tables(proxy_->cells(), *store_, dir_.path(), proxy_->token());
  }
  void TearDown() override {
    if (proxy_) runtime_->block_on(stop_proxy_server(*proxy_, std::chrono::seconds(2)));
  }

  std::string folder(const std::string& name) { return (root_ / name).string(); }
  std::string capability(const std::string& pool, const std::string& name) {
    return folder_capability(proxy_->token(), pool, read_pool_salts(dir_.path()), folder(name));
  }
  // The group a request with the capability on the group's Claude route serves, or the refusal's
  // status.
  std::string served(const std::string& pool, const std::string& capability) {
    HttpHeaders headers;
    headers.add("x-lanternwick-capability", capability);
    AdmissionInputs in;
    in.token = proxy_->token();
    in.agents_name = proxy_->agents_name();
    in.cells = &proxy_->cells();
    in.provider = "claude";
    in.pool = pool;
    in.operation = "messages";
    in.headers = &headers;
    auto result = admit_request(in);
    if (const Refusal* refusal = std::get_if<Refusal>(&result)) return std::to_string(refusal->status);
    return std::get<AdmittedRequest>(result).group;
  }
  Result<json::Value> run(const std::string& text) {
    auto operation = parse_operation(text);
    EXPECT_TRUE(operation.ok()) << text;
    if (!operation.ok()) return operation.error();
    return runtime_->block_on(execute_operation(std::move(*operation), store_, dir_.path(), state_, TaskContext{}));
  }

  TempDir work_;
  fs::path root_;
  std::unique_ptr<AsyncRuntime> runtime_;
  std::shared_ptr<ProxyHandle> proxy_;
  std::shared_ptr<RuntimeState> state_;
};

// Each change takes effect on the proxy when the operation answers, with no pass of the monitor
// between: a route gained admits its folder's capability, a route lost refuses it.
TEST_F(RouteTables, EveryChangeOfAGroupsFoldersOrAccountsIsAdmittedWhenItAnswers) {
  const struct {
    const char* change;
    std::string operation;
    const char* pool;
    const char* folder;
    const char* before;
    const char* after;
  } cases[] = {
      {"a group saved", R"({"operation":"save_project","name":"Gamma","folders":[")" + folder("n") +
                            R"("],"account_ids":[")" + id(1) + R"("]})",
       "gamma", "n", "401", "gamma"},
      {"a folder added", R"({"operation":"project_edit","pool":"alpha","add_folders":[")" + folder("m") + R"("]})",
       "alpha", "m", "401", "alpha"},
      {"an account moved in", R"({"operation":"move_account","id":")" + id(2) + R"(","pool":"beta"})", "beta", "b",
       "401", "beta"},
      {"a group switched on without an account", R"({"operation":"group_switch","pool":"delta","on":true})", "delta",
       "d", "delta", "401"},
      {"a folder taken out", R"({"operation":"project_edit","pool":"alpha","remove_folders":[")" + folder("a") + R"("]})",
       "alpha", "a", "alpha", "401"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(served(c.pool, capability(c.pool, c.folder)), c.before) << c.change;
    Result<json::Value> answer = run(c.operation);
    ASSERT_TRUE(answer.ok()) << c.change << ": " << answer.message();
    EXPECT_EQ(served(c.pool, capability(c.pool, c.folder)), c.after) << c.change;
  }
}

// A folder the route writer bound for alpha moves to beta: the capability its settings still
// carry is admitted on alpha's route for beta from the change on, before the route writer runs
// again and records the release.
TEST_F(RouteTables, AMovedFolderKeepsItsBoundCapabilityForItsNewGroupFromTheChangeOn) {
  ASSERT_TRUE(change([](Snapshot& s) { s.accounts.push_back(account(3, "beta")); }).ok());
  const ClaudeRouteProxy route{proxy_->address(), proxy_->token(), read_pool_salts(dir_.path()), false};
  auto written = write_folder_claude_route(dir_.path(), scan_folder_route(current()), route, 1'700'000'000);
  ASSERT_TRUE(written.ok()) << written.message();
  const std::string bound = capability("alpha", "a");

  for (const std::string& edit : {R"({"operation":"project_edit","pool":"alpha","add_folders":[")" + folder("m") +
                                       R"("],"remove_folders":[")" + folder("a") + R"("]})",
                                   R"({"operation":"project_edit","pool":"beta","add_folders":[")" + folder("a") + R"("]})"}) {
    Result<json::Value> answer = run(edit);
    ASSERT_TRUE(answer.ok()) << edit << ": " << answer.message();
  }
  EXPECT_EQ(served("alpha", bound), "beta");
  EXPECT_EQ(served("beta", capability("beta", "a")), "beta");
  EXPECT_FALSE(fs::exists(dir_.path() / kReleasedFoldersFile)) << "the route writer records the release";
}

}  // namespace
}  // namespace lanternwick::testing
