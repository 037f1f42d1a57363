#include "core/sessions/acted_on_sessions.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/json/json_reader.h"
#include "core/files/private_storage.h"
#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

TEST(ActedOnSessions, JournalsAndAnnouncedClosesFromSince) {
  testing::TempDir data;
  ASSERT_TRUE(write_private_file((data / "resumable.jsonl").string(),
                                 R"({"session":"A","at":100})"
                                 "\n"
                                 R"({"session":"B","at":49})"
                                 "\n"
                                 R"({"session":"C","at":"60"})"
                                 "\n")
                  .ok());
  ASSERT_TRUE(write_private_file((data / "duty.jsonl").string(),
                                 R"({"session":"A","phase":"intent","action":"close","at":250})"
                                 "\n"
                                 R"({"session":"D","phase":"intent","action":"close","at":50})"
                                 "\n"
                                 R"({"session":"E","phase":"intent","action":"close","at":49})"
                                 "\n"
                                 R"({"session":"F","phase":"intent","action":"stop","at":300})"
                                 "\n"
                                 R"({"session":"G","phase":"intent","action":"stop","at":300,"outcome":null})"
                                 "\n"
                                 R"({"session":"H","outcome":"closed","at":70.0})"
                                 "\n")
                  .ok());
  EXPECT_EQ(sessions_acted_on_since(data.path(), 50),
            (std::map<std::string, int64_t>{{"A", 250}, {"D", 50}, {"G", 300}}));
}

TEST(ActedOnSessions, LastOutcomeCountsOnlyDutyLinesWithAnOutcome) {
  auto parse = [](const char* text) { return *json::read_strict(text); };
  const std::vector<json::Value> resumable = {parse(R"({"session":"A","at":100})"), parse(R"({"session":"B","at":40})")};
  const std::vector<json::Value> duty = {parse(R"({"session":"A","at":150,"outcome":"parked"})"),
                                         parse(R"({"session":"C","at":200,"phase":"intent","action":"close"})"),
                                         parse(R"({"session":"D","at":90,"outcome":null})"),
                                         parse(R"({"session":"E","at":9223372036854775808,"outcome":1})")};
  EXPECT_EQ(last_outcome_for_session(resumable, duty, 50), (std::map<std::string, int64_t>{{"A", 150}, {"D", 90}}));
}

}  // namespace
}  // namespace lanternwick
