// The token journal on real files: the line's form, and how the file is kept short.
#include "core/tokens/token_journal.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

using testing::TempDir;

TokenJournalEntry entry(const std::string& pool = "default") {
  return {.at = 1'797'502'050,
          .decided_by = "settings",
          .decision = "overflow",
          .model_asked = "claude-opus-4-7",
          .model_sent = std::nullopt,
          .pool = pool};
}

size_t lines_of(const std::string& text) {
  size_t count = 0;
  for (char c : text) count += c == '\n';
  return count;
}

TEST(TokenJournal, WritesOneCompactSortedLinePerAnswer) {
  TempDir data;
  append_token_journal(data.path(), entry(), AnswerCost{18'000, true}, 812);
  append_token_journal(data.path(), entry("team"), std::nullopt, 0);
  EXPECT_EQ(TempDir::read(data / kTokenJournalFileName),
            "{\"at\":1797502050,\"cost_micros\":18000,\"decided_by\":\"settings\",\"decision\":\"overflow\","
            "\"model_asked\":\"claude-opus-4-7\",\"model_sent\":null,\"output_tokens\":812,\"pool\":\"default\","
            "\"reason\":\"no_subscription\"}\n"
            "{\"at\":1797502050,\"cost_micros\":null,\"decided_by\":\"settings\",\"decision\":\"overflow\","
            "\"model_asked\":\"claude-opus-4-7\",\"model_sent\":null,\"output_tokens\":0,\"pool\":\"team\","
            "\"reason\":\"no_subscription\"}\n");
}

TEST(TokenJournal, KeepsTheNewest2000LinesWithinOneMebibyte) {
  TempDir data;
  std::string full;
  for (int i = 0; i < 2'000; ++i) full += "{\"n\":" + std::to_string(i) + "}\n\n";  // blank lines drop
  data.write(kTokenJournalFileName, full);
  append_token_journal(data.path(), entry(), std::nullopt, 1);
  const std::string kept = TempDir::read(data / kTokenJournalFileName);
  EXPECT_EQ(lines_of(kept), 2'000u);
  EXPECT_EQ(kept.rfind("{\"n\":1}\n", 0), 0u);  // the oldest line went
  EXPECT_NE(kept.find("\"output_tokens\":1,"), std::string::npos);

  // A file over the limit is read as empty and replaced by the new line.
  data.write(kTokenJournalFileName, std::string(kTokenJournalMaxBytes + 1, 'x'));
  append_token_journal(data.path(), entry(), std::nullopt, 2);
  EXPECT_EQ(lines_of(TempDir::read(data / kTokenJournalFileName)), 1u);
}

}  // namespace
}  // namespace lanternwick
