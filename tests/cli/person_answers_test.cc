// The tool as a person meets it: usage errors that name the word not understood and exit 2, a
// group's own help, lists as aligned tables without --json and today's JSON with it, and no
// secret in the text form.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "tests/cli/tool_fixture.h"

namespace lanternwick {
namespace {

// The keys of an answer and its lists' lengths: what two reads of a live figure still share. The
// sessions list also holds the agents other programs run on this computer, which come and go
// between two reads: its shape is the keys alone.
std::string shape(const std::string& text, bool lengths = true) {
  auto value = json::read_strict(text);
  if (!value.ok() || !value->is_object()) return text;
  std::string keys;
  for (const auto& member : value->members()) {
    keys += member.key;
    if (lengths && member.value.is_array()) keys += "[" + std::to_string(member.value.items().size()) + "]";
    keys += " ";
  }
  return keys;
}

class PersonAnswers : public testing::Tool {};

TEST_F(PersonAnswers, UsageErrorsNameTheWordAndGroupsShowTheirHelp) {
  const struct {
    std::vector<std::string> words;
    int exit_code;
    std::string out;  // the start of standard output
    std::string err;  // a part of standard error
  } cases[] = {
      {{"accounts", "selct"}, 2, "",
       "Invalid arguments. Run lanternwick --help. \"selct\" is not a word of lanternwick accounts. Did you mean "
       "select? See lanternwick accounts --help.\n"},
      {{"accounts", "selct", "--help"}, 2, "", "\"selct\" is not a word of lanternwick accounts."},
      {{"agents", "connect", "claude-code", "--pool", "default", "extra"}, 2, "",
       "\"extra\" is not a word of lanternwick agents connect."},
      {{"agents", "connect", "claude-code"}, 2, "", "--pool is required. See lanternwick agents connect --help."},
      {{"accounts"}, 0, "The accounts of the store\nUsage: lanternwick accounts [OPTIONS] SUBCOMMAND", ""},
      {{"agents", "launch", "--help"}, 0, "Start an agent in a folder on a group's account, in a terminal\n"
                                          "Usage: lanternwick agents launch [OPTIONS] agent", ""},
      {{}, 0, "Lanternwick: accounts and sign-ins of AI coding agents.\nUsage: lanternwick [OPTIONS] SUBCOMMAND", ""},
      {{"--json", "frobnicate"}, 2,
       "{\"ok\":false,\"error\":\"Invalid arguments. Run lanternwick --help. \\\"frobnicate\\\" is not a word of "
       "lanternwick.\"}\n",
       ""},
  };
  for (const auto& c : cases) {
    const testing::ChildResult r = tool(c.words);
    std::string line;
    for (const std::string& w : c.words) line += " " + w;
    EXPECT_EQ(r.exit_code, c.exit_code) << line << ": " << r.err;
    EXPECT_TRUE(r.out.starts_with(c.out)) << line << ": " << r.out;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << line << ": " << r.err;
  }
}

TEST_F(PersonAnswers, AccountsReadAsATableWithoutTheirSecrets) {
  ASSERT_EQ(tool({"vault", "use", "file"}).exit_code, 0);
  // A key pasted as a label is a secret all the same.
  const std::string pasted = "sk-ant-api03-Pasted0Key1Into2The3Label4Field5";
  answer(tool({"op", "-"}, testing::add_operation("Work", testing::kClaudeSignIn)));
  answer(tool({"op", "-"}, testing::add_operation(pasted, testing::claude_sign_in("second"))));

  const testing::ChildResult accounts = tool({"accounts", "list"});
  ASSERT_EQ(accounts.exit_code, 0) << accounts.err;
  EXPECT_TRUE(accounts.out.starts_with("ID ")) << accounts.out;
  EXPECT_NE(accounts.out.find("LABEL"), std::string::npos);
  EXPECT_NE(accounts.out.find("  Work  "), std::string::npos) << accounts.out;
  EXPECT_NE(accounts.out.find("(hidden)"), std::string::npos) << accounts.out;
  EXPECT_EQ(accounts.out.find("sk-ant"), std::string::npos) << accounts.out;
  EXPECT_EQ(accounts.out.find('{'), std::string::npos) << accounts.out;
  // The lists that do not move between two reads are the operation's answer byte for byte.
  EXPECT_EQ(tool({"--json", "accounts", "list"}).out, tool({"op", R"(["snapshot"])"}).out);
}

TEST_F(PersonAnswers, ReadsShowTextAndTheirJsonIsTheOperations) {
  ASSERT_EQ(tool({"vault", "use", "file"}).exit_code, 0);

  const struct {
    std::vector<std::string> words;
    std::string operation;
    std::string heading;  // what the text form shows
  } lists[] = {
      {{"agents", "list"}, R"(["agent_catalog"])", "COMMAND"},
      {{"sessions", "--rows"}, R"(["session_rows"])", "sessions: ended "},
      {{"capacity"}, R"(["capacity"])", "sessions counted: "},
      {{"health"}, R"(["health"])", "CHECK "},
      {{"backups"}, R"(["backups"])", "No backups yet."},
      {{"machines"}, R"(["machines"])", "No other machines."},
  };
  for (const auto& l : lists) {
    const testing::ChildResult text = tool(l.words);
    EXPECT_EQ(text.exit_code, 0) << l.operation << ": " << text.err;
    EXPECT_NE(text.out.find(l.heading), std::string::npos) << l.operation << ":\n" << text.out;
    EXPECT_EQ(text.out.find("\":"), std::string::npos) << l.operation << ":\n" << text.out;
    std::vector<std::string> json_words = l.words;
    json_words.push_back("--json");
    const std::string json_form = tool(json_words).out;
    const bool lengths = l.operation != R"(["session_rows"])";
    EXPECT_EQ(shape(json_form, lengths), shape(tool({"op", l.operation}).out, lengths)) << l.operation;
    EXPECT_TRUE(json::read_strict(json_form).ok()) << json_form;
  }
  // A bare sessions is the sessions list.
  EXPECT_EQ(shape(tool({"--json", "sessions"}).out, false), shape(tool({"op", R"(["session_rows"])"}).out, false));
  EXPECT_EQ(tool({"--json", "agents", "list"}).out, tool({"op", R"(["agent_catalog"])"}).out);
}

}  // namespace
}  // namespace lanternwick
