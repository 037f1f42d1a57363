// The commands a sentence names by the tool's bare name, repeated as this tool runs them.
#include "cli/runnable_lines.h"

#include <gtest/gtest.h>

#include <string>

namespace lanternwick {
namespace {

constexpr char kTool[] = "'/opt/my tools/lanternwick' --data-dir /tmp/d";

TEST(RunnableLines, EachCommandASentenceNamesFollowsItAsThisToolRunsIt) {
  const struct {
    const char* message;
    std::string lines;
  } cases[] = {
      {"Open hand-overs in Orvane is off. Turn it on with lanternwick handovers set on, or continue without "
       "--to-console.",
       std::string(kTool) + " handovers set on\n"},
      {"No group has the id x here. Run lanternwick project list to see the groups, or name default.",
       std::string(kTool) + " project list\n"},
      // Two commands, in the sentence's order; the longer of two that start together.
      {"Save a key by name with lanternwick agents anthropic set or lanternwick agents openrouter set instead.",
       std::string(kTool) + " agents anthropic set\n" + kTool + " agents openrouter set\n"},
      {"Start your session's keyring, or choose the file vault with lanternwick vault use file, then start "
       "Lanternwick again.",
       std::string(kTool) + " vault use file\n"},
      {"Start the desktop app or 'lanternwick serve' before login or launch.", std::string(kTool) + " serve\n"},
      {"Unknown agent. `lanternwick agents list` names them. Run lanternwick agents list.",
       std::string(kTool) + " agents list\n"},
      // The other machine's commands, a process named rather than a step, a path and a longer word.
      {"That is not a machine's key. Give the key lanternwick settings signer printed on that machine.", ""},
      {"Assign it there with lanternwick org assign.", ""},
      {"Its lanternwick project list gave no readable answer.", ""},
      {"Lanternwick runs here as lanternwick serve, version 1.", ""},
      {"~/.local/bin/lanternwick parking already exists.", ""},
      {"Run lanternwick parkingspots.", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(runnable_lines(c.message, kTool), c.lines) << c.message;
  EXPECT_EQ(runnable_lines(cases[0].message, ""), "");
}

}  // namespace
}  // namespace lanternwick
