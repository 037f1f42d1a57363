// Dispatched board runs through the tool: the dispatch and stop commands and the operations they
// map onto, against a real data folder and service.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "core/sessions/dispatch_records.h"
#include "core/sessions/launch_records.h"
#include "core/sessions/session_journals.h"
#include "tests/cli/tool_fixture.h"
#include "tests/support/brindlepost_stand_in.h"

namespace lanternwick {
namespace {

using testing::Tool;

constexpr char kLaunch[] = "11111111-2222-4333-8444-555555555555";

class Dispatch : public Tool {
 protected:
  void write_run() {
    const std::string record = std::string(R"({"dispatch":{"deadline":1},"launch_id":")") + kLaunch + R"("})";
    ASSERT_TRUE(write_launch_record(data(), kLaunch, json::read_strict(record).value()).ok());
    record_dispatch(data(), kLaunch, 1);
  }
};

// A run whose session is gone: the stop settles it, and its status then reads "exited".
TEST_F(Dispatch, StopsARunAndReadsItsStatus) {
  write_run();
  json::Value stopped = answer(tool({"--json", "dispatch", "stop", "--launch-id", kLaunch}));
  EXPECT_EQ(json::write_value(stopped), std::string(R"({"launch_id":")") + kLaunch + R"(","state":"already_ended"})");
  EXPECT_TRUE(read_dispatch_records(data()).empty());
  EXPECT_EQ(read_duty_log(data()).size(), 2u);
  json::Value status = op(std::string(R"({"operation":"dispatch_status","launch_id":")") + kLaunch + R"("})");
  EXPECT_EQ(json::write_value(*status.find("state")), R"("exited")");
  EXPECT_EQ(json::write_value(*status.find("target")), "null");
}

TEST_F(Dispatch, RefusesABadMachineNameBeforeAnything) {
  write_run();
  EXPECT_NE(refusal(std::string(R"({"operation":"dispatch_stop","launch_id":")") + kLaunch + R"(","target":"-x"})")
                .find("Name the other machine as ssh knows it"),
            std::string::npos);
  EXPECT_FALSE(read_dispatch_records(data()).empty());
  EXPECT_TRUE(read_duty_log(data()).empty());
}

constexpr char kWorkflow[] = "wf_0123456789abcdef";
constexpr char kHandoff[] = "handoff:0123456789abcdef";

std::vector<std::string> with(std::vector<std::string> words, const std::vector<std::string>& more) {
  words.insert(words.end(), more.begin(), more.end());
  return words;
}

// A dispatch of the workflow in `folder`, with `more` after the words it needs; an option of
// `more` takes the place of the same option there.
std::vector<std::string> dispatch_words(const std::string& folder, const std::vector<std::string>& more) {
  std::vector<std::string> words = {"dispatch", kWorkflow, "--working-directory", folder, "--permissions", "ask"};
  for (const auto& [option, value] :
       {std::pair{"--handoff", kHandoff}, std::pair{"--reason", "request"}, std::pair{"--timeout-minutes", "10"}}) {
    if (std::find(more.begin(), more.end(), option) == more.end()) words.insert(words.end(), {option, value});
  }
  return with(words, more);
}

// The words of a dispatch: each option the operation's checks name reaches its field, so each
// refusal names the option the person gave.
TEST_F(Dispatch, TheCommandsWordsReachTheOperation) {
  auto owner = serve();
  struct Case {
    std::vector<std::string> words;
    std::string refusal;
  };
  const Case cases[] = {
      {{"--queue", "--target", "box"}, "--queue and --ticket wait in this computer's pool. For another machine use "
                                       "--queue-on-busy with --target."},
      {{"--ticket", "t1", "--target", "box", "--queue-on-busy"}, "--queue and --ticket wait in this computer's pool. "
                                                                 "For another machine use --queue-on-busy with --target."},
      {{"--queue", "--priority", "300"}, "Give the priority as a whole number from 0 to 9."},
      {{"--queue", "--queue-minutes", "0"}, "Give the queue's minutes as a whole number from 1 to 1440."},
      {{"--mcp-profile", "judge", "--target", "box"},
       "An MCP profile applies to a run on this machine only for now; run without --target."},
      {{"--mcp-profile", "nobody"}, "Unknown MCP profile. Use one of: judge, writer, coder, pm, support, lead."},
      {{"--timeout-minutes", "0"}, "Give the time limit in whole minutes, from 1 to 1440."},
      {{"--handoff", "h1"}, "Give the hand-over's id with --handoff: handoff: and 16 hex digits."},
      {{"--request", "r1"}, "Give the board request's id, a UUID, with --request."},
      {{"--dispatch-id", "a b"}, "Give the dispatch id with up to 64 letters, digits, dots, hyphens or underscores."},
      {{"--reason", "inbox", "--target", "box", "--remote", "/opt/lw", "--remote-data-dir", "/d", "--candidate", "m1"},
       "An inbox run reads this machine's board, so it runs here. Leave out --target."},
  };
  for (const Case& c : cases) {
    const auto r = tool(dispatch_words(dir_.path().string(), c.words));
    EXPECT_EQ(r.exit_code, 1) << c.refusal;
    EXPECT_EQ(r.err, c.refusal + "\n");
  }
  const auto missing = tool({"dispatch", kWorkflow, "--handoff", kHandoff});
  EXPECT_EQ(missing.exit_code, 2);
  EXPECT_NE(missing.err.find("Give --working-directory."), std::string::npos) << missing.err;
  owner->signal(SIGTERM);
  owner->wait();
}

// A workflow whose checkpoint names no board request: the refusal's advice, pasted, gets the
// dispatch past it. With no account to take it, this computer then refuses the dispatch: the
// answer gives the reason and the tool exits as a refusal does, in the person's form and in JSON.
TEST_F(Dispatch, TheBoardRequestAdviceWorksWhenPastedAndARefusedDispatchExitsAsARefusal) {
  testing::BrindlepostStandIn vault(dir_.path());
  vault.set("workflow.json", std::string(R"({"workflowId":")") + kWorkflow +
                                 R"(","status":"open","pendingHandoff":{"handoffId":")" + kHandoff +
                                 R"(","toProvider":"claude"},"checkpoint":{"body":{"artifacts":[]}}})");
  use_only_stand_ins({"claude"});
  extra_env_["LANTERNWICK_BRINDLEPOST_BIN"] = vault.program();
  const std::filesystem::path work = dir_ / "work";
  std::filesystem::create_directories(work);
  auto owner = serve();
  // No disk floor: the refusal looked for is the missing agent's, however little disk is free here.
  dir_.write("data/disk.json", R"({"floor_gb":0})");
  ASSERT_EQ(tool({"project", "save", "--name", "Work", "--folder", work.string()}).exit_code, 0);
  const auto first = tool(dispatch_words(work.string(), {}));
  EXPECT_EQ(first.err, "The workflow names no board request. Give its id with --request.\n");
  const std::vector<std::string> words = dispatch_words(work.string(), {"--request", "7d0c8a52-1c3e-4e3a-9a51-2b6f0e9d4c11"});
  const auto pasted = tool(words);
  EXPECT_EQ(pasted.err.find("board request"), std::string::npos) << pasted.err;
  EXPECT_EQ(pasted.err.find("Invalid arguments"), std::string::npos) << pasted.err;
  EXPECT_EQ(pasted.exit_code, 1) << pasted.out << pasted.err;
  EXPECT_NE(pasted.out.find("state: refused"), std::string::npos) << pasted.out;
  EXPECT_NE(pasted.out.find("reason: no_agent"), std::string::npos) << pasted.out;
  const auto as_json = tool(with({"--json"}, words));
  EXPECT_EQ(as_json.exit_code, 1);
  auto answered = json::read_strict(as_json.out);
  ASSERT_TRUE(answered.ok()) << as_json.out;
  EXPECT_EQ(json::write_value(*answered->find("state")), R"("refused")");
  owner->signal(SIGTERM);
  owner->wait();
}

// A hand-written seat journal: its records oldest first, the last one for a limit of 0, each with its
// members sorted by name as in any answer.
TEST_F(Dispatch, SeatsListsTheJournal) {
  const std::string granted =
      R"({"at":5,"event":"granted","account":"a1","machine":"box","pool":"p","remote_account":"r1","lease_hours":8,)"
      R"("ordered_by":"operator","decision":{"by":"me","instruction":"send it","at":"2026-01-01T00:00:00Z","source":"chat"}})";
  const std::string recalled = R"({"at":9,"event":"recalled","account":"a1","machine":"box","pool":"p","ordered_by":"agent"})";
  const std::string granted_answer =
      R"({"account":"a1","at":5,"decision":{"at":"2026-01-01T00:00:00Z","by":"me","instruction":"send it","source":"chat"},)"
      R"("event":"granted","lease_hours":8,"machine":"box","ordered_by":"operator","pool":"p","remote_account":"r1"})";
  const std::string recalled_answer =
      R"({"account":"a1","at":9,"event":"recalled","machine":"box","ordered_by":"agent","pool":"p"})";
  std::filesystem::create_directories(dir_ / "data");
  ::chmod((dir_ / "data").c_str(), 0700);
  dir_.write("data/seats.jsonl", granted + "\r\n{\"at\":1.5}\n" + recalled + "\n");
  ::chmod((dir_ / "data" / "seats.jsonl").c_str(), 0600);
  EXPECT_EQ(json::write_value(op(R"({"operation":"seats"})")),
            R"({"seats":[)" + granted_answer + "," + recalled_answer + "]}");
  EXPECT_EQ(json::write_value(op(R"({"operation":"seats","limit":0})")), R"({"seats":[)" + recalled_answer + "]}");
}

}  // namespace
}  // namespace lanternwick
