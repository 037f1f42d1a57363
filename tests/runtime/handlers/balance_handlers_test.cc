// `balance` and `balance_status` through the executor against a real store, "balancing.json"
// and "balancing.jsonl" written by hand.
#include "runtime/handlers/balance_handlers.h"

#include <gtest/gtest.h>

#include "base/json/json_writer.h"
#include "core/balancing/group_lists.h"
#include "runtime/executor/executor.h"
#include "tests/runtime/monitor/provider_store_test.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;
using testing::id;

class BalanceOperations : public testing::ProviderStoreTest {
 protected:
  BalanceOperations() {
    EXPECT_TRUE(change([&](Snapshot& s) {
                  s.projects = {testing::group("a", "/work/a"), testing::group("b", "/work/b")};
                  s.projects[1].shared_accounts = {id(1)};
                  s.accounts = {testing::account(1, "a")};
                }).ok());
    state_ = std::make_shared<RuntimeState>(store_, dir_.path());
  }
  void write(const std::string& name, const std::string& text) {
    const fs::path path = dir_.write(name, text);
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
  }
  std::string file(const std::string& name) { return testing::TempDir::read(dir_.path() / name); }
  Result<json::Value> run(Operation operation) {
    return runtime_->block_on(execute_operation(std::move(operation), store_, dir_.path(), state_, TaskContext{}));
  }
  Result<json::Value> balance(op::Balance request) { return run(Operation(std::move(request))); }
  std::shared_ptr<RuntimeState> state_;
};

TEST_F(BalanceOperations, ChoosingGroupsWritesOnlyWhatChanged) {
  write("balancing.json", R"({"machine_feed":{"on":false}})");
  op::Balance request;
  request.groups_add = {"a", "b"};
  Result<json::Value> answer = balance(request);
  ASSERT_TRUE(answer.ok()) << answer.message();
  EXPECT_TRUE(answer->find("on")->as_bool());
  EXPECT_TRUE(answer->find("changed")->as_bool());
  EXPECT_EQ(file("balancing.json"), R"({"groups":["a","b"],"all_new":false,"seen":["default","a","b"]})");
  // The same request again changes nothing.
  EXPECT_FALSE(balance(request)->find("changed")->as_bool());

  const struct {
    op::Balance request;
    const char* refusal;
  } refused[] = {
      {[] { op::Balance r; r.backup_add = {"default"}; return r; }(), balance_message::kDefaultNotBackup},
      {[] { op::Balance r; r.groups_add = {"x"}; return r; }(), balance_message::kNoSuchGroup},
      {[] { op::Balance r; r.backup_remove = {"x"}; return r; }(), balance_message::kNoSuchGroup},
  };
  for (const auto& c : refused) {
    Result<json::Value> out = balance(c.request);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.message(), c.refusal);
    EXPECT_EQ(file("balancing.json"), R"({"groups":["a","b"],"all_new":false,"seen":["default","a","b"]})");
  }
}

// A switched-off group and the pay-per-token group take no part in balancing, so naming either
// in any list is refused; an id both added and taken out ends up out.
TEST_F(BalanceOperations, OnlyGroupsThatCanBalanceAreNamed) {
  ASSERT_TRUE(change([&](Snapshot& s) {
                Project off = testing::group("c", "/work/c");
                off.off = true;
                Project tokens = testing::group("tokens", "/work/t");
                tokens.tokens = true;
                s.projects.push_back(off);
                s.projects.push_back(tokens);
              }).ok());
  for (const char* id : {"c", "tokens"}) {
    op::Balance add;
    add.groups_add = {id};
    op::Balance backup;
    backup.backup_add = {id};
    for (const op::Balance& request : {add, backup}) {
      Result<json::Value> out = balance(request);
      ASSERT_FALSE(out.ok()) << id;
      EXPECT_EQ(out.message(), balance_message::kNoSuchGroup) << id;
    }
  }
  EXPECT_FALSE(fs::exists(dir_.path() / "balancing.json"));

  op::Balance both;
  both.groups_add = {"a", "b"};
  both.groups_remove = {"b"};
  Result<json::Value> answer = balance(both);
  ASSERT_TRUE(answer.ok()) << answer.message();
  EXPECT_EQ(json::write_value(*answer->find("groups")), R"([{"name":"Group a","pool":"a"}])");
}

// The edits in one request: an id both added and taken out ends out, and "changed" says whether
// the lists differ from before; taking a group out of the balanced ones also ends it as a backup.
TEST(BalanceGroupEdit, AddsThenRemovesAndTellsWhetherTheListsChanged) {
  Snapshot snapshot;
  snapshot.projects = {testing::group("a", "/work/a"), testing::group("b", "/work/b")};
  struct Case {
    const char* name;
    std::vector<std::string> groups, backup, groups_add, groups_remove, backup_add;
    bool changed;
    std::vector<std::string> groups_after, backup_after;
  };
  const Case cases[] = {
      {"added and removed, not there before", {}, {}, {"a"}, {"a"}, {}, false, {}, {}},
      {"added and removed, there before", {"a"}, {}, {"a"}, {"a"}, {}, true, {}, {}},
      {"added again", {"a"}, {}, {"a", "a"}, {}, {}, false, {"a"}, {}},
      {"removed from both lists", {"a"}, {"b", "a"}, {}, {"a"}, {}, true, {}, {"b"}},
      {"backup added", {}, {}, {}, {}, {"b", "b"}, true, {}, {"b"}},
  };
  for (const Case& c : cases) {
    BalancingSettings settings;
    settings.groups = c.groups;
    settings.backup = c.backup;
    op::Balance request;
    request.groups_add = c.groups_add;
    request.groups_remove = c.groups_remove;
    request.backup_add = c.backup_add;
    Result<bool> changed = edit_balance_settings(settings, snapshot, request);
    ASSERT_TRUE(changed.ok()) << c.name;
    EXPECT_EQ(*changed, c.changed) << c.name;
    EXPECT_EQ(settings.groups, c.groups_after) << c.name;
    EXPECT_EQ(settings.backup, c.backup_after) << c.name;
    const std::vector<std::string> seen =
        c.changed ? std::vector<std::string>{"default", "a", "b"} : std::vector<std::string>{};
    EXPECT_EQ(settings.seen, seen) << c.name;
  }
}

// With "all_new", the groups there when the person chose count as seen: a later pass takes in only
// a group made after the choice, not the ones the person left out.
TEST_F(BalanceOperations, AllNewTakesInOnlyGroupsMadeAfterTheChoice) {
  op::Balance request;
  request.groups_add = {"a"};
  request.all_new = true;
  ASSERT_TRUE(balance(request).ok());
  Result<BalancingSettings> saved = load_balancing_settings(dir_.path());
  ASSERT_TRUE(saved.ok()) << saved.message();
  Snapshot later = current();
  later.projects.push_back(testing::group("c", "/work/c"));
  refresh_group_lists(*saved, later);
  EXPECT_EQ(saved->groups, (std::vector<std::string>{"a", "c"}));
}

TEST_F(BalanceOperations, TakingAGroupOutGivesItsLoanBack) {
  write("balancing.json",
        R"({"groups":["a","b"],"lent":[{"account":")" + id(1) + R"(","provider":"claude","from":"a","to":"b","at":5}]})");
  write("balancing.jsonl", "not json\n{\"old\":true}\n");
  op::Balance request;
  request.groups_remove = {"b"};
  Result<json::Value> answer = balance(request);
  ASSERT_TRUE(answer.ok()) << answer.message();
  for (const Project& p : current().projects) EXPECT_TRUE(p.shared_accounts.empty()) << p.pool;
  EXPECT_EQ(file("balancing.json").find("lent"), std::string::npos);
  Result<json::Value> status = run(Operation(op::BalanceStatus{}));
  ASSERT_TRUE(status.ok());
  EXPECT_TRUE(status->find("lent")->items().empty());
  const auto& recent = status->find("recent")->items();
  ASSERT_EQ(recent.size(), 2u);  // the invalid line is skipped
  EXPECT_EQ(recent[0].find("account")->as_string(), id(1));
  EXPECT_EQ(recent[0].find("action")->as_string(), "return");
  EXPECT_EQ(recent[0].find("outcome")->as_string(), "done");
  EXPECT_EQ(recent[0].find("reason")->as_string(), "not_chosen");
  EXPECT_EQ(json::write_value(*status->find("last_pass")), "null");
  EXPECT_EQ(json::write_value(*status->find("pass_minutes")), "15");
}

TEST_F(BalanceOperations, TheCachedSettingsAreWhatStatusShows) {
  write("balancing.json", R"({"groups":["a"],"lent":[{"account":"nobody","provider":"codex","from":"a","to":"b","at":5}]})");
  Result<json::Value> first = run(Operation(op::BalanceStatus{}));
  ASSERT_TRUE(first.ok());
  const auto& lent = first->find("lent")->items();
  ASSERT_EQ(lent.size(), 1u);
  EXPECT_EQ(json::write_value(*lent[0].find("label")), "null");
  EXPECT_EQ(lent[0].find("to_name")->as_string(), "Group b");
  // A hand edit is not seen through the cache; an unreadable file is reported only on a first read.
  write("balancing.json", "{");
  EXPECT_TRUE(run(Operation(op::BalanceStatus{})).ok());
  auto fresh = std::make_shared<RuntimeState>(store_, dir_.path());
  Result<json::Value> unreadable =
      runtime_->block_on(execute_operation(Operation(op::BalanceStatus{}), store_, dir_.path(), fresh, TaskContext{}));
  ASSERT_FALSE(unreadable.ok());
  EXPECT_EQ(unreadable.message(), kBalancingUnreadable);
}

}  // namespace
}  // namespace lanternwick
