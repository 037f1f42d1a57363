#include "runtime/sessions/launch_registration.h"

#include <gtest/gtest.h>

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "core/files/private_storage.h"
#include "core/sessions/launch_records.h"
#include "runtime/sessions/session_caches.h"
#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;

class LaunchRegistration : public ::testing::Test {
 protected:
  // Registers launch `id` of `workflow` (none: no "continues") launched at `at`.
  void launch(const std::string& id, std::optional<std::string> workflow, int64_t at, LaunchScope* scope = nullptr) {
    json::Value session = json::Value::object();
    json::put_member(session, "launched_at", json::Value::signed_integer(at));
    json::put_member(session, "continues", workflow ? json::Value::string(*workflow) : json::Value::null());
    const fs::path home = data.path() / "runtimes" / id;
    ASSERT_TRUE(ensure_private_dir(home.string()).ok());
    ASSERT_TRUE(write_launch_session_record(data.path(), home, session, id, std::nullopt, scope, clock).ok());
  }
  std::string field(const std::string& id, std::string_view key) {
    std::optional<json::Value> record = read_launch_record(data.path(), id);
    const json::Value* value = record ? record->find(key) : nullptr;
    return value ? json::write_value(*value) : "absent";
  }
  std::optional<std::vector<std::string>> index(const std::string& workflow) {
    return read_workflow_launch(data.path(), workflow);
  }

  testing::TempDir data;
  ManualClock clock;
};

TEST_F(LaunchRegistration, WritesTheSessionFileThenTheRecordWithItsHome) {
  const uint64_t generation = session_cache_generation();
  LaunchScope scope;
  scope.launched_by.by = "board";
  scope.launched_by.surface = "somewhere";
  scope.launched_by.model = "m1";
  scope.launched_by.step = LaunchStep{"s1", std::nullopt};
  launch("a1", std::nullopt, 10, &scope);

  EXPECT_EQ(testing::TempDir::read(data.path() / "runtimes" / "a1" / ".session.json"),
            R"({"continues":null,"launch_id":"a1","launched_at":10,"launched_by":{"by":"board","caller_launch_id":null,)"
            R"("caller_program":null,"caller_project":null,"parent":null,"surface":"window"},"model":"m1",)"
            R"("model_scope":"step","return_model":null,"step_id":"s1"})");
  EXPECT_EQ(field("a1", "home_path"), R"("runtimes/a1")");
  EXPECT_EQ(field("a1", "continued_from"), "[]");
  ASSERT_TRUE(scope.started);
  EXPECT_EQ(scope.started->first, "a1");
  EXPECT_GT(session_cache_generation(), generation);

  // A run home outside the data folder has a null home; a session file that cannot be written
  // fails the registration and writes no record.
  testing::TempDir elsewhere;
  ASSERT_TRUE(write_launch_session_record(data.path(), elsewhere.path(), json::Value::object(), "b1", std::nullopt,
                                          nullptr, clock)
                  .ok());
  EXPECT_EQ(field("b1", "home_path"), "null");
  const fs::path not_a_folder = elsewhere.write("file", "");
  EXPECT_FALSE(
      write_launch_session_record(data.path(), not_a_folder, json::Value::object(), "c1", std::nullopt, nullptr, clock)
          .ok());
  EXPECT_FALSE(fs::exists(launch_record_path(data.path(), "c1")));
}

TEST_F(LaunchRegistration, LinksTheLatestOpenLaunchOfTheWorkflow) {
  launch("w1", "flow", 100);
  EXPECT_EQ(index("flow"), (std::vector<std::string>{"w1"}));
  EXPECT_EQ(field("w1", "continued_from"), "[]");

  launch("w2", "flow", 200);
  EXPECT_EQ(field("w1", "continued_as"), R"({"id":"w2","kind":"launch"})");
  EXPECT_EQ(field("w2", "continued_from"), R"(["w1"])");
  EXPECT_EQ(index("flow"), (std::vector<std::string>{"w1", "w2"}));

  // w2 did not start, and w1 was opened again: the next launch continues w1.
  json::Value w2 = *read_launch_record(data.path(), "w2");
  json::put_member(w2, "ended", json::Value::string("not_started"));
  ASSERT_TRUE(write_launch_record(data.path(), "w2", w2).ok());
  json::Value w1 = *read_launch_record(data.path(), "w1");
  json::put_member(w1, "continued_as", json::Value::null());
  ASSERT_TRUE(write_launch_record(data.path(), "w1", w1).ok());
  launch("w3", "flow", 300);
  EXPECT_EQ(field("w3", "continued_from"), R"(["w1"])");
  EXPECT_EQ(index("flow"), (std::vector<std::string>{"w1", "w2", "w3"}));
}

TEST_F(LaunchRegistration, LinksTheParentFirstAndKeepsTheIndexAtSixtyFour) {
  launch("p1", std::nullopt, 1);
  launch("f1", "flow", 5);
  LaunchScope scope;
  scope.launched_by.parent = "p1";
  launch("n1", "flow", 6, &scope);
  EXPECT_EQ(field("n1", "continued_from"), R"(["p1","f1"])");

  // A parent already continued, or the launch itself, is not linked.
  LaunchScope again;
  again.launched_by.parent = "p1";
  launch("n2", std::nullopt, 7, &again);
  EXPECT_EQ(field("n2", "continued_from"), "[]");

  std::vector<std::string> ids;
  for (int i = 0; i < 65; ++i) {
    ids.push_back("l" + std::to_string(i));
    launch(ids.back(), "long", i);
  }
  launch("l3", "long", 100);  // registered again: moves to the end
  ids.erase(ids.begin() + 3);
  ids.push_back("l3");
  ids.erase(ids.begin());
  EXPECT_EQ(index("long"), ids);
}

}  // namespace
}  // namespace lanternwick
