#include "runtime/operations/isolation_redaction.h"

#include <gtest/gtest.h>

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"

namespace lanternwick {
namespace {

// An isolated organization Acme (domain ac.me, too short to hide) with the group "Acme Web" over
// /work/src/acme-web, and a plain group beside it.
Snapshot acme() {
  Snapshot s;
  Organization acme;
  acme.id = "org1";
  acme.name = "Acme";
  acme.domains = {"ac.me", "zz"};
  s.organizations.push_back(acme);
  s.isolated_organizations = {"org1", "org-without-record"};
  Project web;
  web.pool = "acme";
  web.name = "Acme Web";
  web.folders = {"/work/src/acme-web"};
  web.organizations = {"org1"};
  s.projects.push_back(web);
  Project ghost;
  ghost.pool = "ghost";
  ghost.name = "Ghost Group";
  ghost.organizations = {"org-without-record"};
  s.projects.push_back(ghost);
  return s;
}

json::Value read(const std::string& text) { return *json::read_strict(text); }

TEST(IsolationRedaction, ListsHiddenTextsLongestFirst) {
  auto r = build_isolation_redactions(acme());
  std::vector<std::pair<std::string, std::string>> expected = {
      {"/work/src/acme-web", "[isolated folder]"},
      {"Acme Web", "[isolated group]"},
      {"acme-web", "[isolated repository]"},
      {"ac.me", "[isolated domain]"},
      {"Acme", "[isolated org]"},
  };
  std::vector<std::pair<std::string, std::string>> listed;
  for (const RedactionEntry& entry : r.replacements) listed.emplace_back(entry.text, entry.label);
  EXPECT_EQ(listed, expected);
  EXPECT_EQ(r.isolated_pools, std::vector<std::string>{"acme"});
  EXPECT_TRUE(build_isolation_redactions(Snapshot{}).empty());
}

TEST(IsolationRedaction, HidesNamesAndIsolatedGroupMembers) {
  auto r = build_isolation_redactions(acme());
  auto answer = finish_operation_context(
      read(R"({"projects":[{"pool":"acme","name":"Acme Web","cwd":"/x","folders":["/a","/b"],)"
           R"("inner":{"repo":"r","path":"/p"}},{"pool":"default","name":"Acme tools","id":"Acme"}],)"
           R"("Acme":1,"[isolated org]":2})"),
      r);
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(json::write_value(*answer),
            R"({"[isolated org]":1,"[isolated org] 2":2,)"
            R"("projects":[{"pool":"acme","name":"[isolated group]","cwd":"[isolated folder]",)"
            R"("folders":["[isolated folder]","[isolated folder]"],)"
            R"("inner":{"repo":"[isolated repository]","path":"[isolated folder]"}},)"
            R"({"pool":"default","name":"[isolated org] tools","id":"Acme"}]})");
  auto error = finish_operation_context(Error{"Acme Web is busy."}, r);
  EXPECT_EQ(error.message(), "[isolated group] is busy.");
}

// Answer objects keep their keys in ascending byte order, and a hidden key takes its own place
// in that order; a key that is not renamed keeps its place.
TEST(IsolationRedaction, ARenamedKeyTakesItsSortedPlace) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"Acme":1,"B":2})", R"({"B":2,"[isolated org]":1})"},
      {R"({"Acme":1,"Beta":2,"zed":3})", R"({"Beta":2,"[isolated org]":1,"zed":3})"},
      {R"({"Acme":1,"[isolated org]":2,"a":3})", R"({"[isolated org]":1,"[isolated org] 2":2,"a":3})"},
      {R"({"by":{"Acme Web":{"Acme":1,"B":2},"B":3}})",
       R"({"by":{"B":3,"[isolated group]":{"B":2,"[isolated org]":1}}})"},
      {R"({"b":1,"a":2})", R"({"b":1,"a":2})"},
  };
  const auto r = build_isolation_redactions(acme());
  for (const auto& [given, answered] : cases) {
    auto answer = finish_operation_context(read(given), r);
    ASSERT_TRUE(answer.ok()) << given;
    EXPECT_EQ(json::write_value(*answer), answered) << given;
  }
}

TEST(IsolationRedaction, NothingIsolatedLeavesTheAnswerAlone) {
  auto value = read(R"({"name":"Acme","cwd":"/work/src/acme-web"})");
  auto answer = finish_operation_context(value, build_isolation_redactions(Snapshot{}));
  EXPECT_EQ(*answer, value);
}

// Inside an isolated group's object every name is a repository's unless it already reads as a
// hidden name, and what sits deeper is hidden the same way.
TEST(IsolationRedaction, NamesInsideAnIsolatedObject) {
  auto answer = finish_operation_context(
      read(R"({"pool":"acme","items":[{"name":"tools","id":"Acme","pools":["acme"],)"
           R"("name_of":{"name":{"working_directory":"/w"}}}],"name":"Acme"})"),
      build_isolation_redactions(acme()));
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(json::write_value(*answer),
            R"({"pool":"acme","items":[{"name":"[isolated repository]","id":"Acme","pools":["acme"],)"
            R"("name_of":{"name":{"working_directory":"[isolated folder]"}}}],"name":"[isolated org]"})");
}

}  // namespace
}  // namespace lanternwick
