// The `app` operation: through the application's door when one is attached; without it, the
// installed copies answer for the plain updates question and the refusal for every other.
#include "runtime/handlers/installed_copies.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/json/json_writer.h"
#include "tests/support/store_fixture.h"

namespace lanternwick::testing {
namespace {

// A door that answers each entry with its own name.
class NamingDoor : public AppDoor {
 public:
  Result<json::Value> update_status() override { return named("update_status"); }
  Result<json::Value> set_auto_update(bool on) override { return named(on ? "auto_update_on" : "auto_update_off"); }
  Task<Result<json::Value>> check_for_updates() override { co_return named("check_for_updates"); }
  Task<Result<json::Value>> restart_to_update() override { co_return named("restart_to_update"); }
  Result<json::Value> login_item() override { return named("login_item"); }
  Result<json::Value> set_login_item(bool on) override { return named(on ? "login_item_on" : "login_item_off"); }

 private:
  static json::Value named(const char* entry) { return json::Value::string(entry); }
};

class AppOperation : public StoreTest {
 protected:
  AppOperation() {
    runtime_ = std::move(AsyncRuntime::start({.worker_threads = 1})).value();
    open();
    state_ = std::make_shared<RuntimeState>(store_, dir_.path());
  }

  std::string ask(std::shared_ptr<RuntimeState> state, op::AppAction action, std::optional<bool> enabled = {}) {
    auto answer =
        runtime_->block_on(forward_to_installed_app(std::move(state), dir_.path(), op::App{action, enabled}, {}));
    return answer.ok() ? json::write_value(*answer) : answer.message();
  }

  std::unique_ptr<AsyncRuntime> runtime_;
  std::shared_ptr<RuntimeState> state_;
};

TEST_F(AppOperation, WithoutTheDoorOnlyThePlainUpdatesQuestionIsAnswered) {
  // Process 1 always runs and is someone else's: its recorded window counts.
  record_window_run(dir_.path(), {WindowRun{1, std::nullopt, "0.7.170", 5, std::nullopt}});
  EXPECT_EQ(ask(state_, op::AppAction::updates),
            R"({"available":false,"enabled":false,"message":"Lanternwick runs here as lanternwick serve, version )"
            R"(0.7.173. A window of version 0.7.170 is open beside it: quit it and open Lanternwick from the )"
            R"(Applications folder.","owner":"serve","owner_updates_copy":false,"owner_version":"0.7.173",)"
            R"("reason":"not_owner","serve_update":{"auto_update":true,"state":null},"window_older":true,)"
            R"("window_version":"0.7.170","windows":[{"pid":1,"version":"0.7.170"}]})");
  std::ofstream(dir_ / "auto-update") << " off\n";
  record_window_run(dir_.path(), {});
  EXPECT_EQ(ask(nullptr, op::AppAction::updates),
            R"({"available":false,"enabled":false,"message":"No Lanternwick runs here now. Open Lanternwick, then )"
            R"(try again.","owner":null,"owner_updates_copy":false,"owner_version":null,"reason":"no_owner",)"
            R"("window_older":false,"window_version":null,"windows":[]})");
  EXPECT_NE(ask(state_, op::AppAction::updates).find(R"("serve_update":{"auto_update":false,"state":null})"),
            std::string::npos);

  EXPECT_EQ(ask(state_, op::AppAction::updates, false), kOnlyTheInstalledApp);
  for (op::AppAction action :
       {op::AppAction::check_for_updates, op::AppAction::restart_to_update, op::AppAction::login_item}) {
    EXPECT_EQ(ask(state_, action), kOnlyTheInstalledApp);
  }
}

TEST_F(AppOperation, WithTheDoorEveryQuestionGoesThroughIt) {
  state_->set_app_handle(std::make_shared<NamingDoor>());
  EXPECT_EQ(ask(state_, op::AppAction::updates), R"("update_status")");
  EXPECT_EQ(ask(state_, op::AppAction::updates, true), R"("auto_update_on")");
  EXPECT_EQ(ask(state_, op::AppAction::check_for_updates), R"("check_for_updates")");
  EXPECT_EQ(ask(state_, op::AppAction::restart_to_update), R"("restart_to_update")");
  EXPECT_EQ(ask(state_, op::AppAction::login_item), R"("login_item")");
  EXPECT_EQ(ask(state_, op::AppAction::login_item, false), R"("login_item_off")");
}

TEST(InstalledCopies, TheOldestWindowIsTheLowestVersionAndAnUnreadableOneNeverReplacesNorIsReplaced) {
  auto oldest = [](std::vector<std::string> versions) {
    std::vector<WindowRun> windows;
    for (const std::string& v : versions) windows.push_back(WindowRun{7, std::nullopt, v, 0, std::nullopt});
    json::Value answer = describe_installed_copies(std::string("0.7.173"), windows, json::Value::object());
    return json::write_value(*answer.find("window_version")) + " " + json::write_value(*answer.find("window_older"));
  };
  EXPECT_EQ(oldest({"0.7.175", "0.7.170", "0.7.172"}), R"("0.7.170" true)");
  EXPECT_EQ(oldest({"dev", "0.7.170"}), R"("dev" false)");
  EXPECT_EQ(oldest({"0.7.175", "dev"}), R"("0.7.175" false)");
}

}  // namespace
}  // namespace lanternwick::testing
