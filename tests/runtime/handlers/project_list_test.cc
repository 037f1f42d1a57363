// The group listing another machine reads before it places an account in one of its groups:
// every group names its organizations by id and by name, and says whether one of them is isolated.
#include "runtime/handlers/project_list.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"

namespace lanternwick::testing {
namespace {

std::string member(const json::Value& group, std::string_view key) {
  const json::Value* v = group.find(key);
  return v ? json::write_value(*v) : "absent";
}

TEST(ProjectList, EveryGroupNamesItsOrganizationsWhateverItsStoredForm) {
  const auto snapshot = json::read_strict(R"({
    "organizations":[{"id":"o1","name":"Acme"},{"id":"o2","name":"Beta"}],
    "isolated_organizations":["o2"],
    "projects":[
      {"pool":"one","name":"One","folders":[],"organization":"o1"},
      {"pool":"two","name":"Two","folders":[],"organizations":["o1","o2"]},
      {"pool":"none","name":"None","folders":[]},
      {"pool":"lost","name":"Lost","folders":[],"organization":"gone"}]})");
  ASSERT_TRUE(snapshot.ok()) << snapshot.message();
  const json::Value answer = project_list_answer(*snapshot);
  const json::Value* projects = answer.find("projects");
  ASSERT_TRUE(projects && projects->is_array() && projects->items().size() == 4u) << json::write_value(answer);

  struct Case {
    std::string organizations, names, isolated;
  };
  const Case expected[] = {
      {R"(["o1"])", R"(["Acme"])", "false"},
      {R"(["o1","o2"])", R"(["Acme","Beta"])", "true"},
      {"[]", "[]", "false"},
      // An id the store no longer knows keeps its place among the ids but has no name.
      {R"(["gone"])", "[]", "false"},
  };
  for (size_t i = 0; i < 4; ++i) {
    const json::Value& group = projects->items()[i];
    SCOPED_TRACE(member(group, "pool"));
    EXPECT_EQ(member(group, "organizations"), expected[i].organizations);
    EXPECT_EQ(member(group, "organization_names"), expected[i].names);
    EXPECT_EQ(member(group, "isolated"), expected[i].isolated);
  }
  // The stored form is kept beside them for the readers that take it.
  EXPECT_EQ(member(projects->items()[0], "organization"), R"("o1")");
}

}  // namespace
}  // namespace lanternwick::testing
