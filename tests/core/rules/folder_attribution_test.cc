// The attribution of a folder to a project: the input checks and the decisions of the rules.
#include <gtest/gtest.h>

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "core/rules/folder_attribution.h"

namespace lanternwick {
namespace {

std::string decide(const std::string& input) {
  auto parsed = json::read_strict(input);
  EXPECT_TRUE(parsed.ok()) << input;
  const Attribution a = attribute_folder(*parsed);
  return std::to_string(a.step) + " " + json::write_value(a.decision);
}

// A document for the folder `folder` of home /h, with `projects` and `git` as written.
std::string doc(const std::string& folder, const std::string& projects, const std::string& git,
                const std::string& extra = "") {
  return R"({"folder":")" + folder + R"(","home":"/h","tempRoots":["/tmp"],"projects":[)" + projects +
         R"(],"git":)" + git + extra + "}";
}

const std::string kApp =
    R"({"id":"g","folders":[{"path":"/h/src/app","commonDir":"/h/src/app/.git","origin":"git@github.com:acme/app.git","toplevel":"/h/src/app"}],"sources":["GitHub.com/Acme/"]})";
std::string git_of(const std::string& top, const std::string& common, const std::string& main, const std::string& origin) {
  return R"({"toplevel":")" + top + R"(","commonDir":")" + common + R"(","mainCheckout":")" + main + R"(","origin":)" +
         origin + "}";
}

TEST(FolderAttribution, Decisions) {
  const std::string clone = git_of("/h/src/app2", "/h/src/app2/.git", "/h/src/app2", R"("https://github.com/acme/app")");
  const std::string worktree = git_of("/h/wt/feature", "/h/src/app/.git", "/h/src/app", R"("git@github.com:acme/app.git")");
  const std::string sibling = git_of("/h/src/lib", "/h/src/lib/.git", "/h/src/lib", R"("git@github.com:acme/lib.git")");
  const std::string stranger = git_of("/h/src/x", "/h/src/x/.git", "/h/src/x", R"("git@github.com:other/x.git")");
  const std::string no_remote = git_of("/h/src/y", "/h/src/y/.git", "/h/src/y", "null");
  const struct {
    std::string input;
    std::string expected;
  } cases[] = {
      {"{}", R"(0 {"fault":"input-invalid"})"},
      {"[]", R"(0 {"fault":"input-invalid"})"},
      {R"({"folder":"/h/a","home":"/h","tempRoots":[],"projects":[]})", R"(0 {"fault":"input-invalid"})"},
      {doc("/h/a/", "", "null"), R"(0 {"fault":"input-invalid"})"},
      {doc("/h/./a", "", "null"), R"(0 {"fault":"input-invalid"})"},
      {doc("c:/a", "", "null"), R"(0 {"fault":"input-invalid"})"},
      {doc("/h/a", kApp + "," + kApp, "null"), R"(0 {"fault":"input-invalid"})"},
      {doc("/h/a", "", "null", R"(,"explicit":null)"), R"(0 {"fault":"input-invalid"})"},
      {doc("/h/a", "", "null", R"(,"explicit":"nobody")"), R"(0 {"fault":"input-invalid"})"},
      {doc("/h/src/x", "", git_of("/h/src/y", "/h/src/y/.git", "/h/src/y", "null")), R"(0 {"fault":"input-invalid"})"},
      {doc("/h", kApp, "null", R"(,"explicit":"g")"), R"(1 {"outcome":"attached","project":"g","rule":"explicit"})"},
      {doc("/h/src/app/sub", kApp, "null"), R"(3 {"outcome":"attached","project":"g","rule":"folder"})"},
      {doc("/tmp/x", kApp, "null"), R"(4 {"outcome":"refused","reason":"transient"})"},
      {doc("/h", kApp, "null"), R"(5 {"outcome":"refused","reason":"container"})"},
      {doc("/h/src", kApp, "null"), R"(5 {"outcome":"refused","reason":"container"})"},
      {doc("/x", R"({"id":"z","folders":[{"path":"/x/y/app"}]})", "null"), R"(14 {"outcome":"refused","reason":"container"})"},
      {doc("/h/notes", kApp, "null"), R"(5 {"outcome":"refused","reason":"container"})"},
      {doc("/h/src/app2", kApp, clone), R"(7 {"outcome":"attached","project":"g","rule":"repository"})"},
      {doc("/h/wt/feature", kApp, worktree), R"(6 {"outcome":"attached","project":"g","rule":"worktree"})"},
      {doc("/h/src/lib", kApp, sibling), R"(10 {"outcome":"attached","project":"g","rule":"owner"})"},
      {doc("/h/src/x", kApp, stranger), R"(15 {"outcome":"new","root":"/h/src/x"})"},
      {doc("/h/src/y", kApp, no_remote), R"(15 {"outcome":"new","root":"/h/src/y"})"},
      {doc("/h/.config/tool", kApp, "null"), R"(11 {"outcome":"refused","reason":"tool"})"},
      {doc("/h/src/app2", kApp + R"(,{"id":"k","folders":[{"path":"/h/k","origin":"https://github.com/acme/app"}]})", clone),
       R"(7 {"outcome":"ambiguous","rule":"repository","projects":["g","k"]})"},
      {doc("/h/src/app/sub", kApp, "null", R"(,"tombstones":["/h/src/app"])"),
       R"(2 {"outcome":"refused","reason":"tombstoned"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(decide(c.input), c.expected) << c.input;
}

}  // namespace
}  // namespace lanternwick
