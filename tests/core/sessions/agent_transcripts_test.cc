#include "core/sessions/agent_transcripts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lanternwick {
namespace {

TEST(AgentTranscripts, PathOnlyForValidSessionIds) {
  EXPECT_EQ(agent_transcript_path("/h", "/work/my app", "abc-1:2_3"),
            std::filesystem::path("/h/projects/-work-my-app/abc-1:2_3.jsonl"));
  for (const std::string& id : {std::string("../../x"), std::string("a/b"), std::string(), std::string(161, 'a')}) {
    EXPECT_FALSE(agent_transcript_path("/h", "/w", id)) << id;
  }
  // One '-' for each character that is not an ASCII letter or digit, one outside ASCII too.
  EXPECT_EQ(agent_transcript_path("/h", "/tmp/\xc3\xa9.x", "s"), std::filesystem::path("/h/projects/-tmp---x/s.jsonl"));
  EXPECT_EQ(project_folder_name("/a/b_c.d"), "-a-b-c-d");
}

TEST(AgentTranscripts, LastTurnEnded) {
  const std::string end_turn = R"({"type":"assistant","message":{"stop_reason":"end_turn"}})";
  const std::string tool_use = R"({"type":"assistant","message":{"stop_reason":"tool_use"}})";
  const std::string user = R"({"type":"user","message":{"content":"hi"}})";
  const std::string summary = R"({"type":"summary"})";
  struct Case {
    std::string tail;
    bool ended;
  };
  const std::vector<Case> cases = {
      {tool_use + "\n" + summary + "\n", false},
      {end_turn + "\n" + summary + "\n", true},
      {end_turn + "\r\nnot json\n" + summary, true},
      {end_turn + "\n" + user + "\n", false},
      {summary, false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(last_turn_ended(c.tail), c.ended) << c.tail;
}

TEST(AgentTranscripts, ExitInTheLastSixLines) {
  const std::string exit_line = "<command-name>/exit</command-name>";
  const std::string quit_line = R"({"content":"<command-name>/quit</command-name> bye"})";
  auto with_lines_after = [](const std::string& line, int after) {
    std::string tail = line + "\n";
    for (int i = 0; i < after; ++i) tail += "{}\n";
    return tail;
  };
  EXPECT_TRUE(transcript_says_exit(with_lines_after(exit_line, 5)));   // the sixth line from the end
  EXPECT_FALSE(transcript_says_exit(with_lines_after(exit_line, 6)));  // the seventh
  EXPECT_TRUE(transcript_says_exit(with_lines_after(quit_line, 0)));
  // Two line feeds at the end: the empty last line counts as one of the six.
  EXPECT_FALSE(transcript_says_exit(with_lines_after(exit_line, 5) + "\n"));
  EXPECT_FALSE(transcript_says_exit("<command-name>/exit</command-name"));
}

}  // namespace
}  // namespace lanternwick
