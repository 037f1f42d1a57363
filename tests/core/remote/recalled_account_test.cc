#include "core/remote/recalled_account.h"

#include <functional>

#include "base/json/json_writer.h"
#include "core/rules/group_table.h"
#include "tests/support/store_fixture.h"

namespace lanternwick::testing {
namespace {

const RemoteTool kTool{"/opt/lw", std::nullopt};

// A stand-in for ssh: the command lines it was given, and one answer per command word.
struct Runs {
  std::vector<std::string> lines;
  Result<std::string> removal = std::string("{}");
  Result<std::string> listing = std::string(R"({"accounts":[]})");
  SshRunner runner() {
    return [this](const std::vector<std::string>& args, const std::optional<std::string>&) -> Result<std::string> {
      lines.push_back(args.back());
      return args.back().find("'remove'") != std::string::npos ? removal : listing;
    };
  }
};

TEST(RemoveRecalledAccount, TheRemovalCountsOnlyWhenItAnsweredDone) {
  const std::string refused_line = R"({"ok":false,"error":"Select another account before removing this one."})";
  const struct {
    const char* name;
    Result<std::string> removal;
    Result<std::string> listing;
    std::string answer;
  } cases[] = {
      {"removed and proved", std::string(R"({"removed":true})"), std::string(R"({"accounts":[{"id":"other"},{"id":7}]})"),
       R"({"proved":true,"recalled":true,"removed_there":true,"target":"peer"})"},
      {"removed, still listed", std::string("{}"), std::string(R"({"accounts":[{"id":"a 'b"}]})"),
       R"({"proved":false,"recalled":true,"removed_there":true,"target":"peer"})"},
      {"removed, listing unreadable", std::string("{}"), std::string("not json"),
       R"({"proved":false,"recalled":true,"removed_there":true,"target":"peer"})"},
      {"answered ok false", refused_line, std::string(R"({"accounts":[]})"),
       R"({"proved":false,"recalled":true,"remove_error":"Select another account before removing this one.",)"
       R"("removed_there":false,"target":"peer"})"},
      {"refused by the tool", Error{refused_line, "remote_refused"}, std::string(R"({"accounts":[]})"),
       R"({"proved":false,"recalled":true,"remove_error":"Select another account before removing this one.",)"
       R"("removed_there":false,"target":"peer"})"},
      {"ssh failed silently", Error{"", "ssh_failed"}, std::string(R"({"accounts":[]})"),
       R"({"proved":false,"recalled":true,"remove_error":"","removed_there":false,"target":"peer"})"},
      {"ssh timed out", Error{"ssh timed out.", "ssh_timed_out"}, std::string(R"({"accounts":[]})"),
       R"({"proved":false,"recalled":true,"remove_error":"ssh timed out.","removed_there":false,"target":"peer"})"},
      {"neither json nor a reply", std::string("garbage"), std::string(R"({"accounts":[]})"),
       R"({"proved":false,"recalled":true,"remove_error":"ssh failed.","removed_there":false,"target":"peer"})"},
  };
  for (const auto& c : cases) {
    Runs runs;
    runs.removal = c.removal;
    runs.listing = c.listing;
    EXPECT_EQ(json::write_value(remove_recalled_account("peer", "a 'b", std::nullopt, kTool, runs.runner())), c.answer)
        << c.name;
    const size_t expected_runs = std::string(c.answer).find("\"removed_there\":true") != std::string::npos ? 2 : 1;
    EXPECT_EQ(runs.lines.size(), expected_runs) << c.name << ": the listing runs only after a removal";
  }
}

TEST(RemoveRecalledAccount, CommandWords) {
  Runs runs;
  (void)remove_recalled_account("peer", "a 'b", std::nullopt, kTool, runs.runner());
  (void)remove_recalled_account("peer", "a1", std::string("K="), kTool, runs.runner());
  ASSERT_EQ(runs.lines.size(), 4u);
  EXPECT_EQ(runs.lines[0], R"('/opt/lw' '--json' 'accounts' 'remove' 'a '\''b')");
  EXPECT_EQ(runs.lines[1], "'/opt/lw' '--json' 'accounts' 'list'");
  EXPECT_EQ(runs.lines[2], "'/opt/lw' '--json' 'accounts' 'remove' 'a1' '--sender-key' 'K='");
}

TEST_F(StoreTest, SurrenderUndoneOnTheMachineTheAccountWentBackTo) {
  open();
  auto saved = add("Back", "sk-ant-oat01-back");
  ASSERT_TRUE(saved.ok()) << saved.message();
  Runs runs;
  runs.listing = Error{"", "ssh_failed"};  // the machine does not answer: the record stays all the same
  ASSERT_TRUE(run_surrender_on_machine(*store_, saved->id, "peer", "remote 1", std::nullopt, kTool, runs.runner(), 50).ok());
  EXPECT_EQ(current().locations.at(saved->id), "peer");
  EXPECT_EQ(current().elsewhere.at(saved->id), 50);
  ASSERT_TRUE(run_surrender_on_machine(*store_, saved->id, "peer", "r2", std::string("K="), kTool, runs.runner(), 60).ok());
  EXPECT_EQ(runs.lines, (std::vector<std::string>{"'/opt/lw' '--json' 'accounts' 'surrender' 'remote 1' '--undo'",
                                                  "'/opt/lw' '--json' 'accounts' 'surrender' 'r2' '--undo' "
                                                  "'--sender-key' 'K='"}));
  // A machine name the store refuses stops the step before ssh runs.
  EXPECT_FALSE(run_surrender_on_machine(*store_, saved->id, std::string(81, 'm'), "r3", std::nullopt, kTool,
                                        runs.runner(), 70)
                   .ok());
  EXPECT_EQ(runs.lines.size(), 2u);
}

}  // namespace
}  // namespace lanternwick::testing
