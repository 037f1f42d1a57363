// The tool as a person meets it: usage errors that name the word not understood and exit 2, a
// group's own help, lists as aligned tables without --json and today's JSON with it, no secret in
// the text form, and what a text names to copy (keys, files, groups, commands) whole and working.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "base/text.h"
#include "cli/text_answers.h"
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
      // With --json the answer is the sentence alone, for the other machine that reads it.
      {{"--json", "frobnicate"}, 2, "{\"ok\":false,\"error\":\"Invalid arguments. Run lanternwick --help.\"}\n", ""},
      {{"--json", "accounts", "list", "--bogus"}, 2,
       "{\"ok\":false,\"error\":\"Invalid arguments. Run lanternwick --help.\"}\n", ""},
      {{"--json", "agents", "connect", "claude-code"}, 2,
       "{\"ok\":false,\"error\":\"Invalid arguments. Run lanternwick --help.\"}\n", ""},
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

// The value of the "key: value" line of `key` in a text answer.
std::string line_value(const std::string& text, const std::string& key) {
  const size_t at = text.find(key + ": ");
  if (at == std::string::npos) return "";
  const size_t start = at + key.size() + 2;
  return text.substr(start, text.find('\n', start) - start);
}

bool holds_epoch(const std::string& text) { return std::regex_search(text, std::regex("\\b1[0-9]{9}\\b")); }

TEST_F(PersonAnswers, TheSignerKeyIsWhatMachinesTrustTakesAndMachinesListIt) {
  ASSERT_EQ(tool({"vault", "use", "file"}).exit_code, 0);
  const testing::ChildResult signer = tool({"settings", "signer"});
  ASSERT_EQ(signer.exit_code, 0) << signer.err;
  const std::string key = line_value(signer.out, "public_key");
  EXPECT_EQ(key, op(R"(["settings_signer"])").find("public_key")->as_string()) << signer.out;
  // The printed line runs when pasted: this computer's host name, then its key.
  char host[256] = {};
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  EXPECT_NE(signer.out.find("lanternwick machines trust " + shell_quote(host, ShellQuote::when_needed) + " '" + key + "'"),
            std::string::npos)
      << signer.out;

  const testing::ChildResult trusted = tool({"machines", "trust", "Studio.local", key});
  ASSERT_EQ(trusted.exit_code, 0) << trusted.err;
  EXPECT_TRUE(std::regex_search(trusted.out, std::regex("\\nreplaced: +-\\n"))) << trusted.out;
  // Trusting it again names the key it replaced: a public key, shown like the one trusted now.
  const testing::ChildResult again = tool({"machines", "trust", "studio.local", key});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_TRUE(std::regex_search(
      again.out, std::regex("\\nreplaced: +" + std::regex_replace(key, std::regex("[+/=]"), "\\$&") + "\\n")))
      << again.out;
  const testing::ChildResult machines = tool({"machines"});
  ASSERT_EQ(machines.exit_code, 0) << machines.err;
  EXPECT_NE(machines.out.find("TRUSTED MACHINE"), std::string::npos) << machines.out;
  EXPECT_TRUE(std::regex_search(machines.out, std::regex("\\nstudio\\.local +" + std::regex_replace(key, std::regex("[+/=]"), "\\$&") + " ")))
      << machines.out;
  EXPECT_FALSE(holds_epoch(machines.out)) << machines.out;
  EXPECT_EQ(tool({"--json", "machines"}).out, tool({"op", R"(["machines"])"}).out);
}

TEST_F(PersonAnswers, GroupsLaunchesAndForecastsReadWithTheirNamesAndDates) {
  ASSERT_EQ(tool({"vault", "use", "file"}).exit_code, 0);
  const std::string work =
      answer(tool({"op", "-"}, testing::add_operation("Work", testing::kClaudeSignIn))).find("id")->as_string();
  std::filesystem::create_directories(dir_ / "work" / "desk");
  const std::string folder = std::filesystem::canonical(dir_ / "work" / "desk").string();
  const testing::ChildResult saved = tool({"project", "save", "--name", "Web-app", "--folder", folder});
  ASSERT_EQ(saved.exit_code, 0) << saved.err;
  EXPECT_TRUE(saved.out.starts_with("Saved the group Web-app; its id is web-app.\n")) << saved.out;
  ASSERT_EQ(tool({"project", "edit", "--pool", "web-app", "--add-account", work}).exit_code, 0);
  // The group, its pool and its folder read whole, the tool's own path and data folder too, however
  // long the folders' names (the tables' blanks squeezed to one; a long folder stands under its row).
  const std::string program = std::string(testing::kToolPath) + " --data-dir " + data();
  const struct {
    std::vector<std::string> words;
    std::string shown;
  } named[] = {
      {{"projects"}, folder.size() > kTextCellLimit ? " no Web-app none none web-app none none\n folders: " + folder + "\n"
                                                     : " " + folder + " no Web-app none none web-app "},
      {{"forecast"}, " Work - - web-app claude web-app "},
      {{"onboard", "--status", "--folder", folder, "--host", "claude"},
       "[done] project: " + folder + " belongs to the project \u201cWeb-app\u201d.\n"},
      {{"agents", "connect", "claude-code", "--pool", "web-app"},
       "# key_command: " + program + " agents key --pool web-app --to-pipe\n"
       "# launch: " + program + " agents launch claude-code --pool web-app --dir <project folder>\n"},
  };
  for (const auto& n : named) {
    const testing::ChildResult read = tool(n.words);
    EXPECT_EQ(read.exit_code, 0) << n.words[0] << ": " << read.err;
    EXPECT_NE(std::regex_replace(read.out, std::regex(" +"), " ").find(n.shown), std::string::npos)
        << n.words[0] << ":\n" << read.out;
    EXPECT_EQ(read.out.find("(hidden)"), std::string::npos) << n.words[0] << ":\n" << read.out;
  }
  std::filesystem::create_directories(dir_ / "data" / "launches");
  const auto launch = [&](const std::string& id, const std::string& ended) {
    dir_.write("data/launches/" + id + ".json", R"({"launch_id":")" + id + R"(","launched_at":1798553001,)"
                                                 R"("agent":"claude-code","working_directory":")" + folder + "\"" + ended + "}");
    std::filesystem::permissions(dir_ / "data" / "launches" / (id + ".json"),
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  };
  launch("L-ended", R"(,"ended":{"at":1798556601,"exit_code":0,"kind":"exited"},"ended_at":1798556601)");
  launch("L-never", R"(,"ended":"not_started")");

  const testing::ChildResult projects = tool({"projects"});
  EXPECT_NE(projects.out.find("Web-app"), std::string::npos) << projects.out;
  const testing::ChildResult history = tool({"sessions", "--history"});
  EXPECT_NE(history.out.find("2026-12-29 14:03 UTC  2026-12-29 15:03 UTC (exited)"), std::string::npos) << history.out;
  EXPECT_NE(history.out.find("not_started"), std::string::npos) << history.out;
  for (const std::vector<std::string>& words :
       std::vector<std::vector<std::string>>{{"projects"}, {"sessions", "--history"}, {"forecast"}, {"backups"}}) {
    const testing::ChildResult read = tool(words);
    EXPECT_EQ(read.exit_code, 0) << words[0] << ": " << read.err;
    EXPECT_FALSE(holds_epoch(read.out)) << words[0] << ":\n" << read.out;
  }
}

// The data folder and a folder named on the command line show whole in the tool's text, though
// their names are shaped like tokens: the tool knows them by their value.
TEST_F(PersonAnswers, TheToolsOwnFoldersShowWholeThoughShapedLikeTokens) {
  const std::string data = (dir_ / "Zx9qK2mPq7Lw3Rt8Yb1Nc4Vd6Hf0Jg5Sa2Xe").string();
  auto run = [&](std::vector<std::string> words, const std::string& input = "") {
    words.insert(words.begin(), {testing::kToolPath, "--data-dir", data});
    return testing::run_child(words, env(), input);
  };
  ASSERT_EQ(run({"vault", "use", "file"}).exit_code, 0);
  const std::string work = answer(run({"op", "-"}, testing::add_operation("Work", testing::kClaudeSignIn))).find("id")->as_string();
  std::filesystem::create_directories(dir_ / "MyTeamToolsRewrite2026Desk");
  const std::string folder = std::filesystem::canonical(dir_ / "MyTeamToolsRewrite2026Desk").string();
  ASSERT_EQ(run({"project", "save", "--name", "Web-app", "--folder", folder}).exit_code, 0);
  ASSERT_EQ(run({"project", "edit", "--pool", "web-app", "--add-account", work}).exit_code, 0);
  const std::string program = std::string(testing::kToolPath) + " --data-dir " + data;
  const struct {
    std::vector<std::string> words;
    std::string shown;
  } named[] = {
      {{"onboard", "--status", "--folder", folder, "--host", "claude"},
       "[done] project: " + folder + " belongs to the project \u201cWeb-app\u201d.\n"},
      {{"agents", "connect", "claude-code", "--pool", "web-app"},
       "# key_command: " + program + " agents key --pool web-app --to-pipe\n"},
  };
  for (const auto& n : named) {
    const testing::ChildResult read = run(n.words);
    EXPECT_EQ(read.exit_code, 0) << n.words[0] << ": " << read.err;
    EXPECT_NE(read.out.find(n.shown), std::string::npos) << n.words[0] << ":\n" << read.out;
  }
}

TEST_F(PersonAnswers, ChangesDoneReadAsSentencesAndRefusalsNameTheFault) {
  ASSERT_EQ(tool({"vault", "use", "file"}).exit_code, 0);
  const std::string id = answer(tool({"op", "-"}, testing::add_operation("Work", testing::kClaudeSignIn))).find("id")->as_string();
  const std::string spare =
      answer(tool({"op", "-"}, testing::add_operation("Spare", testing::claude_sign_in("spare")))).find("id")->as_string();
  const testing::ChildResult selected = tool({"accounts", "select", id});
  EXPECT_EQ(selected.out, "Selected Work for claude in default.\n") << selected.err;
  EXPECT_EQ(tool({"--json", "accounts", "select", id}).out, "null\n");
  const testing::ChildResult removed = tool({"accounts", "remove", spare});
  EXPECT_EQ(removed.out, "Removed Spare.\n") << removed.err;

  const std::string sentence =
      "The operation could not be read. Give one operation as JSON, for example {\"operation\":\"status\"}.";
  const struct {
    std::string operation;
    std::string fault;  // the lines after the sentence
  } refusals[] = {
      {R"({"operation":"group_switch"})", "missing field `pool`\n"},
      {R"({"operation":"group_switch","pool":"g","on":"sk-ant-api03-typed"})", "invalid type: string, expected a boolean\n"},
      {R"({"operation":"grp_switch"})", "unknown variant at line 1 column 25, expected one of:\n`snapshot`, `status`, "},
      {R"({"operation":"select","provider":"Claude","account_id":"a"})", "unknown variant, expected one of:\n`claude`, `codex`\n"},
      {R"({"operation":"remove","sk-ant-api03-typed":"a"})", "unknown field, expected:\n`id`\n"},
      {R"({"operation":"remove","ID":"a"})", "unknown field `ID`, expected:\n`id`\n"},
  };
  for (const auto& r : refusals) {
    const testing::ChildResult text = tool({"op", r.operation});
    EXPECT_EQ(text.exit_code, 1) << r.operation;
    EXPECT_TRUE(text.err.starts_with(sentence + "\n" + r.fault)) << text.err;
    EXPECT_EQ(text.err.find("sk-ant"), std::string::npos) << text.err;
    EXPECT_EQ(tool({"--json", "op", r.operation}).out,
              "{\"ok\":false,\"error\":\"The operation could not be read. Give one operation as JSON, for example "
              "{\\\"operation\\\":\\\"status\\\"}.\"}\n");
  }
  // A check that cannot tell its state says why.
  EXPECT_NE(tool({"health"}).out.find("errors_today        errors      unknown  0      errors are counted only while "
                                      "analytics are on\n"),
            std::string::npos);
}

// A group's name typed where its id belongs: each refusal stands as the store or the operation
// gives it, and the tool names the id to use after it. Saving the group again makes a second
// group with the same folder, and the tool's sentence names the one that held it already.
TEST_F(PersonAnswers, AGroupsNameWhereItsIdBelongsIsAnsweredWithTheId) {
  ASSERT_EQ(tool({"vault", "use", "file"}).exit_code, 0);
  std::filesystem::create_directories(dir_ / "work" / "team");
  const std::string folder = std::filesystem::canonical(dir_ / "work" / "team").string();
  const testing::ChildResult first = tool({"project", "save", "--name", "Team", "--folder", folder});
  EXPECT_EQ(first.out, "Saved the group Team; its id is team.\nfolders:      " + folder + "\n") << first.err;

  const std::string named = "Team is a group's name; its id is team: give --pool team.\n";
  const struct {
    std::vector<std::string> words;
    std::string input;
    std::string refusal;  // the store's or the operation's own message
  } cases[] = {
      {{"accounts", "add", "--provider", "claude", "--kind", "api-key", "--label", "K", "--pool", "Team",
        "--secret-stdin"},
       "sk-ant-api03-abcdefghijklmnopqrstuvwxyz", "Label, pool or identity is invalid\n"},
      {{"agents", "connect", "codex", "--pool", "Team"}, "", "Pool must use lowercase letters, digits, hyphens or underscores.\n"},
      {{"project", "edit", "Team", "--name", "Other"}, "", "Project not found.\n"},
  };
  for (const auto& c : cases) {
    const testing::ChildResult r = tool(c.words, c.input);
    EXPECT_EQ(r.exit_code, 1) << c.words[0];
    EXPECT_EQ(r.err, c.refusal + named) << c.words[0];
  }
  // The operation's JSON stays as it is, the restricted entry tells another machine nothing of the
  // groups here, and a word that names no group gets no line.
  const testing::ChildResult json = tool({"--json", "agents", "connect", "codex", "--pool", "Team"});
  EXPECT_EQ(json.out, "{\"ok\":false,\"error\":\"Pool must use lowercase letters, digits, hyphens or underscores.\"}\n");
  EXPECT_EQ(json.err, "");
  const testing::ChildResult entry = tool({"ssh-serve", "--sender-key", std::string(44, 'A'), "--pool", "Team"});
  EXPECT_EQ(entry.exit_code, 1);
  EXPECT_EQ(entry.err, "");
  EXPECT_EQ(tool({"agents", "connect", "codex", "--pool", "Nobody"}).err,
            "Pool must use lowercase letters, digits, hyphens or underscores.\n");

  const testing::ChildResult again = tool({"project", "save", "--name", "Team", "--folder", folder});
  EXPECT_EQ(again.out, "Saved the group Team; its id is team-2. The group Team (id team) already holds " + folder +
                           ".\nfolders:      " + folder + "\n")
      << again.err;
  EXPECT_EQ(tool({"--json", "project", "save", "--name", "Team", "--folder", folder}).out.find("already"),
            std::string::npos);
  EXPECT_EQ(tool({"agents", "connect", "codex", "--pool", "Team"}).err,
            "Pool must use lowercase letters, digits, hyphens or underscores.\nTeam is the name of 3 groups; their ids "
            "are team, team-2 and team-3: give --pool with one of them.\n");
}

// A Claude API key added for another group goes to the pay-per-token group, which starts switched
// off: the sentence says so and names the ceiling and the switch, which, pasted, turn it on. Once
// the group is on, a key added there gets no such line.
TEST_F(PersonAnswers, AKeyAddedToTheSwitchedOffTokensGroupNamesTheLinesThatTurnItOn) {
  ASSERT_EQ(tool({"vault", "use", "file"}).exit_code, 0);
  std::filesystem::create_directories(dir_ / "g");
  ASSERT_EQ(tool({"project", "save", "--name", "g", "--folder", (dir_ / "g").string()}).exit_code, 0);
  const auto add = [&](const std::string& label) {
    return tool({"accounts", "add", "--provider", "claude", "--kind", "api-key", "--label", label, "--pool", "g",
                 "--secret-stdin"},
                "sk-ant-api03-" + label + "abcdefghijklmnopqrstuvwxyz\n");
  };
  const std::string words = std::string(testing::kToolPath) + " --data-dir " + data();
  const testing::ChildResult added = add("first");
  ASSERT_EQ(added.exit_code, 0) << added.err;
  const std::regex sentence(
      "Added first \\(claude, api_key\\) to the group tokens, not to g: a Claude API key is kept in the "
      "pay-per-token group, under its daily spending ceiling, and serves no other group; its id is [0-9a-f-]+\\. "
      "The group tokens is switched off, so it serves no request\\. Its keys are charged per token, so it turns on "
      "only under a daily spending ceiling: set one in US dollars, such as 10 a day, with (.+) continue --ceiling 10 "
      "--pool tokens, then turn the group on with (.+) project switch tokens on\\.\n");
  std::smatch lines;
  ASSERT_TRUE(std::regex_match(added.out, lines, sentence)) << added.out;
  EXPECT_EQ(lines[1].str(), words);
  EXPECT_EQ(lines[2].str(), words);
  for (const char* step : {"continue --ceiling", "project switch"}) {
    const std::string line = testing::command_in(added.out, words, step, step[0] == 'c' ? "tokens" : "on");
    const testing::ChildResult pasted = testing::run_child({"/bin/bash", "-c", line}, env());
    EXPECT_EQ(pasted.exit_code, 0) << line << "\n" << pasted.err;
  }
  const testing::ChildResult second = add("second");
  EXPECT_TRUE(second.out.starts_with("Added second (claude, api_key) to the group tokens, not to g")) << second.out;
  EXPECT_EQ(second.out.find("switched off"), std::string::npos) << second.out;
}

TEST_F(PersonAnswers, OnboardingShowsWholeCommands) {
  // The commands are the program's own, shown whole even where a folder's name has a key's shape.
  std::filesystem::create_directories(dir_ / "Release2026BuildOfTheDeskApp");
  const std::string folder = std::filesystem::canonical(dir_ / "Release2026BuildOfTheDeskApp").string();
  const testing::ChildResult steps = tool({"onboard", "--status", "--host", "claude", "--folder", folder});
  ASSERT_EQ(steps.exit_code, 0) << steps.err;
  // Off the default data folder, each command names it after the program.
  const std::string program = std::string(testing::kToolPath) + " --data-dir " + data();
  EXPECT_NE(steps.out.find("[todo] mcp: The lanternwick MCP server is not registered with claude.\n"
                           "  command: claude mcp add --scope user lanternwick -- " + program + " mcp\n"),
            std::string::npos)
      << steps.out;
  EXPECT_NE(steps.out.find("  command: " + program + " project move-root --folder " + folder + " --pool <group>\n"),
            std::string::npos)
      << steps.out;
}

class PersonAnswersByDefault : public testing::DefaultFolderTool {};

TEST_F(PersonAnswersByDefault, TheGroupSaveOnboardingPrintsRunsAsPrinted) {
  std::filesystem::create_directories(home());
  ASSERT_EQ(run({"vault", "use", "file"}).exit_code, 0);
  ASSERT_EQ(run({"org", "add", "Acme Labs"}).exit_code, 0);
  const json::Value steps = answer(run({"--json", "onboard", "--status"}));
  std::string save;
  for (const json::Value& step : steps.find("steps")->items()) {
    if (step.find("id")->as_string() != "org_group") continue;
    save = step.find("next")->find("alternatives")->items()[0].as_string();
  }
  ASSERT_NE(save.find(" project save --name 'Acme Labs' --folder <absolute folder>"), std::string::npos) << save;
  std::filesystem::create_directories(dir_ / "acme code");
  const std::string folder = std::filesystem::canonical(dir_ / "acme code").string();
  save.replace(save.find("<absolute folder>"), std::string("<absolute folder>").size(), "'" + folder + "'");
  const testing::ChildResult made = testing::run_child({"/bin/sh", "-c", save}, env());
  ASSERT_EQ(made.exit_code, 0) << save << ": " << made.err;
  const json::Value projects = answer(run({"--json", "projects"}));
  ASSERT_EQ(projects.find("projects")->items().size(), 1u);
  EXPECT_EQ(projects.find("projects")->items()[0].find("name")->as_string(), "Acme Labs");
  EXPECT_EQ(projects.find("projects")->items()[0].find("folders")->items()[0].as_string(), folder);
}

// The account is in the store before the service starts, and the test waits for the first pass's
// own backup, so its backup_now never meets the monitor's at work (it would answer null then).
TEST_F(PersonAnswersByDefault, BackupsNameTheFileARestoreTakes) {
  std::filesystem::create_directories(home());
  ASSERT_EQ(run({"vault", "use", "file"}).exit_code, 0);
  ASSERT_EQ(run({"op", "-"}, testing::add_operation("One", testing::claude_sign_in("one"))).exit_code, 0);
  auto owner = start();
  while (answer(run({"op", R"(["backups"])"})).find("backups")->items().empty()) {
    ASSERT_FALSE(owner->wait(std::chrono::milliseconds(10)).has_value()) << "the service ended";
  }
  const json::Value written = answer(run({"op", R"(["backup_now"])"}));
  ASSERT_TRUE(written.is_object()) << json::write_value(written);
  const std::string file = written.find("file")->as_string();
  const testing::ChildResult listed = run({"backups"});
  // The file's name, too long for its column, stands whole under its row; its own digits are no time.
  const std::string file_line = "\n  FILE: " + file + "\n";
  const size_t at = listed.out.find(file_line);
  ASSERT_NE(at, std::string::npos) << listed.out;
  // The monitor's own backup is listed too, its name under its row as well.
  const std::string without_names =
      std::regex_replace(listed.out, std::regex("\n  FILE: lanternwick-backup-[^\n]*"), std::string());
  EXPECT_FALSE(holds_epoch(without_names)) << listed.out;
  const testing::ChildResult restored = run({"op", R"({"operation":"restore_backup","file":")" + file + R"("})"});
  EXPECT_EQ(restored.exit_code, 0) << restored.err;
  // The summary's counts come sorted by name, as in any answer.
  const auto summary = json::read_strict(restored.out);
  ASSERT_TRUE(summary.ok() && summary->is_object()) << restored.out;
  std::vector<std::string> counts;
  for (const json::Member& m : summary->members()) counts.push_back(m.key);
  EXPECT_EQ(counts, (std::vector<std::string>{"added", "agent_keys", "failed", "organizations", "projects",
                                              "returned_to_default", "routes", "rules", "settings", "skipped"}));
  owner->signal(SIGTERM);
  const testing::ChildResult ended = owner->wait();
  // The start line names the sign-in store the service uses.
  EXPECT_NE(ended.err.find("; sign-ins are kept in the data folder's file vault\n"), std::string::npos) << ended.err;
}

}  // namespace
}  // namespace lanternwick
