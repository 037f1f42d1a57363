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

// The edge cases of the rules, one row each.
TEST(FolderAttribution, EdgeCases) {
  const std::string family = R"({"id":"g","folders":[{"path":"/h/src/app","commonDir":"/h/src/app/.git","toplevel":"/h/src/app"}]})";
  const std::string packages =
      R"({"id":"g","folders":[{"path":"/h/src/app/packages/a","commonDir":"/h/src/app/.git","toplevel":"/h/src/app"}]})";
  const std::string remote_deeper =
      R"({"id":"k","folders":[{"path":"/h/k/pkg","origin":"git@github.com:acme/app.git","toplevel":"/h/k"}]})";
  const std::string remote_level = R"({"id":"k","folders":[{"path":"/h/k","origin":"git@github.com:acme/app.git"}]})";
  const std::string wt = git_of("/h/wt/f", "/h/src/app/.git", "/h/src/app", R"("git@github.com:acme/app.git")");
  const std::string stranger = git_of("/h/src/x", "/h/src/x/.git", "/h/src/x", R"("git@github.com:other/x.git")");
  const struct {
    std::string input;
    std::string expected;
  } cases[] = {
      {doc("/h/a", kApp, "null", R"(,"explicit":"")"), R"(0 {"fault":"input-invalid"})"},
      {doc("/h/../a", "", "null"), R"(0 {"fault":"input-invalid"})"},
      {doc("/h//a", "", "null"), R"(0 {"fault":"input-invalid"})"},
      {doc("C:\\\\a", "", "null"), R"(0 {"fault":"input-invalid"})"},
      {doc("/h/a", R"({"id":"z","folders":[{"path":"/h/a","toplevel":"/h/b"}]})", "null"), R"(0 {"fault":"input-invalid"})"},
      {doc("/", "", "null"), R"(5 {"outcome":"refused","reason":"container"})"},
      {doc("C:/", "", "null"), R"(5 {"outcome":"refused","reason":"container"})"},
      {doc("/x/a\\\\b", "", "null"), R"(15 {"outcome":"new","root":"/x/a\\b"})"},
      {R"({"folder":"/x/y","home":"/h","tempRoots":[],"projects":[],"git":null})", R"(15 {"outcome":"new","root":"/x/y"})"},
      {doc("/h/src/app/sub", R"({"id":"g","folders":[{"path":"/h/src/app"},{"path":"/h/src/app"}]})", "null"),
       R"(3 {"outcome":"attached","project":"g","rule":"folder"})"},
      {doc("C:/Work/a", R"({"id":"w","folders":[{"path":"C:/Work"}]})", "null"), R"(3 {"outcome":"attached","project":"w","rule":"folder"})"},
      {doc("C:/Work/a", R"({"id":"w","folders":[{"path":"C:/Wor"}]})", "null"), R"(15 {"outcome":"new","root":"C:/Work/a"})"},
      {doc("/h/src/ab", R"({"id":"a","folders":[{"path":"/h/src/a"}]})", "null"), R"(15 {"outcome":"new","root":"/h/src/ab"})"},
      {doc("/h/src/app/x", kApp + R"(,{"id":"k","folders":[{"path":"/h/src/app"}]})", "null"),
       R"(3 {"outcome":"ambiguous","rule":"folder","projects":["g","k"]})"},
      {doc("/h/src/app/sub/x", kApp + R"(,{"id":"k","folders":[{"path":"/h/src/app/sub"}]})", "null"),
       R"(3 {"outcome":"attached","project":"k","rule":"folder"})"},
      {doc("/h/src/mono/a", R"({"id":"s","folders":[{"path":"/h/src"}]})", "null", R"(,"containers":["/h/src/mono"])"),
       R"(15 {"outcome":"new","root":"/h/src/mono/a"})"},
      {doc("/h/src/mono", "", "null", R"(,"containers":["/h/src/mono"])"), R"(5 {"outcome":"refused","reason":"container"})"},
      {doc("/h/notes", R"({"id":"n","folders":[{"path":"/h/notes"}]})", "null"), R"(3 {"outcome":"attached","project":"n","rule":"folder"})"},
      {doc("/h/src/app/sub", kApp, "null", R"(,"tombstones":["/h/src"])"), R"(3 {"outcome":"attached","project":"g","rule":"folder"})"},
      {doc("/h/Library/Mail", "", "null"), R"(11 {"outcome":"refused","reason":"tool"})"},
      {doc("/h/Library2/x", "", "null"), R"(15 {"outcome":"new","root":"/h/Library2/x"})"},
      {doc("/h/Documents/x", "", "null"), R"(15 {"outcome":"new","root":"/h/Documents/x"})"},
      {doc("/h/.config", "", "null"), R"(5 {"outcome":"refused","reason":"container"})"},
      {doc("/h/wt/f/packages/a/src", packages, git_of("/h/wt/f", "/h/src/app/.git", "/h/src/app", "null")),
       R"(6 {"outcome":"attached","project":"g","rule":"worktree"})"},
      {doc("/h/wt/f/packages/ab", packages, git_of("/h/wt/f", "/h/src/app/.git", "/h/src/app", "null")),
       R"(9 {"outcome":"refused","reason":"container"})"},
      {doc("/h/wt/f", family + "," + remote_level, wt), R"(6 {"outcome":"attached","project":"g","rule":"worktree"})"},
      {doc("/h/wt/f/pkg", family + "," + remote_deeper, wt), R"(7 {"outcome":"attached","project":"k","rule":"repository"})"},
      {doc("/h/src/x", kApp, stranger, R"(,"work":[{"project":"nobody","commonDir":"/h/src/x/.git"}])"),
       R"(15 {"outcome":"new","root":"/h/src/x"})"},
      {doc("/h/src/x", kApp, stranger, R"(,"work":[{"project":"g","commonDir":"/h/src/x/.git"}])"),
       R"(12 {"outcome":"attached","project":"g","rule":"work"})"},
      {doc("/h/src/x", kApp, stranger, R"(,"tombstones":["/h/src/x"])"), R"(2 {"outcome":"refused","reason":"tombstoned"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(decide(c.input), c.expected) << c.input;
}

// The evidence an attachment or a new root rests on; refusals and ambiguity carry none.
TEST(FolderAttribution, Evidence) {
  const auto evidence = [](const std::string& input) {
    auto parsed = json::read_strict(input);
    EXPECT_TRUE(parsed.ok()) << input;
    const Attribution a = attribute_folder(*parsed);
    return a.evidence ? json::write_value(*a.evidence) : std::string("none");
  };
  const std::string clone = git_of("/h/src/app2", "/h/src/app2/.git", "/h/src/app2", R"("https://me:pw@github.com/acme/app?x")");
  const std::string packages =
      R"({"id":"g","folders":[{"path":"/h/src/app/packages/a","commonDir":"/h/src/app/.git","toplevel":"/h/src/app"}]})";
  const std::string bare = git_of("/x/r", "/x/r", "/x/r", R"("https://github.com/acme/r.eyJhbGciOi.eyJzdWIiOi.sig")");
  const struct {
    std::string input;
    std::string expected;
  } cases[] = {
      {doc("/h", kApp, "null", R"(,"explicit":"g")"), "none"},
      {doc("/x/a", kApp, "null", R"(,"explicit":"g")"), R"({"path":"/x/a","commonDir":null,"origin":null,"toplevel":null})"},
      {doc("/h/src/app2", kApp, clone),
       R"({"path":"/h/src/app2","commonDir":"/h/src/app2/.git","origin":"https://github.com/acme/app","toplevel":"/h/src/app2"})"},
      {doc("/h/wt/f/packages/a/src", packages, git_of("/h/wt/f", "/h/src/app/.git", "/h/src/app", "null")),
       R"({"path":"/h/wt/f/packages/a","commonDir":"/h/src/app/.git","origin":null,"toplevel":"/h/wt/f"})"},
      {doc("/h/src/lib", kApp, git_of("/h/src/lib", "/h/src/lib/.git", "/h/src/lib", R"("git@github.com:acme/lib.git")")),
       R"({"path":"/h/src/lib","commonDir":"/h/src/lib/.git","origin":"git@github.com:acme/lib.git","toplevel":"/h/src/lib"})"},
      {doc("/x/r", "", bare), R"({"path":"/x/r","commonDir":"/x/r","origin":null,"toplevel":null})"},
      {doc("/x/new", "", "null"), R"({"path":"/x/new","commonDir":null,"origin":null,"toplevel":null})"},
      {doc("/h/src/app/sub", kApp, "null"), "none"},
      {doc("/tmp/x", kApp, "null"), "none"},
  };
  for (const auto& c : cases) EXPECT_EQ(evidence(c.input), c.expected) << c.input;
}

}  // namespace
}  // namespace lanternwick
