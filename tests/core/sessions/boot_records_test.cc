#include "core/sessions/boot_records.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "core/sessions/boot_resume_log.h"
#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

using testing::TempDir;

TEST(BootRecords, TheSettingIsOnUnlessTheFileSaysOff) {
  TempDir dir;
  ASSERT_TRUE(boot_resume_setting(dir.path()).ok());
  EXPECT_TRUE(*boot_resume_setting(dir.path()));
  const struct {
    std::string text;
    std::optional<bool> on;  // none: the read message
  } cases[] = {{"{}", true},
               {R"( {"on":false,"more":1} )", false},
               {R"({"on":true})", true},
               {R"({"on":"no"})", std::nullopt},
               {R"({"on":true,"on":false})", std::nullopt},
               {"", std::nullopt},
               {"[true]", std::nullopt},
               {R"({"on":true} x)", std::nullopt},
               {R"({"on":true,"pad":")" + std::string(5000, 'x') + R"("})", std::nullopt}};
  for (const auto& c : cases) {
    dir.write(kBootResumeSettingFile, c.text);
    Result<bool> read = boot_resume_setting(dir.path());
    if (c.on) {
      ASSERT_TRUE(read.ok()) << c.text;
      EXPECT_EQ(*read, *c.on) << c.text;
    } else {
      EXPECT_EQ(read.message(), boot_resume_message::kUnreadable) << c.text.substr(0, 40);
    }
  }
  ASSERT_TRUE(save_boot_resume_setting(dir.path(), false).ok());
  EXPECT_EQ(TempDir::read(dir.path() / kBootResumeSettingFile), R"({"on":false})");
  EXPECT_FALSE(*boot_resume_setting(dir.path()));
}

TEST(BootRecords, TheLedgerReadsItsTwoSessionFormsAndIsWrittenWithAStopKey) {
  TempDir dir;
  EXPECT_FALSE(read_boot_live(dir.path()).has_value());
  save_boot_live(dir.path(), {100, 150, {{"S", "L"}}, std::nullopt});
  EXPECT_EQ(TempDir::read(dir.path() / kBootLiveFile),
            R"({"boot":100,"at":150,"sessions":[{"session":"S","launch_id":"L"}],"stopped_at":null})");

  dir.write(kBootLiveFile, R"({"sessions":[{"launch_id":"L","session":"S","x":1},["T","M"]],"at":5,"boot":4})");
  std::optional<BootLedger> ledger = read_boot_live(dir.path());
  ASSERT_TRUE(ledger.has_value());
  EXPECT_EQ(ledger->boot, 4);
  EXPECT_EQ(ledger->at, 5);
  EXPECT_FALSE(ledger->stopped_at.has_value());
  EXPECT_EQ(ledger->sessions, (std::vector<BootSeen>{{"S", "L"}, {"T", "M"}}));

  for (const char* broken : {R"({"boot":4,"sessions":[]})", R"({"boot":4,"at":5,"at":6,"sessions":[]})",
                             R"({"boot":5,"at":6,"sessions":[],"x":1,"x":2})",
                             R"({"boot":4,"at":5,"sessions":[{"session":"S","launch_id":"L","x":1,"x":1}]})",
                             R"({"boot":4,"at":"5","sessions":[]})", R"({"boot":4,"at":5,"sessions":[{"session":"S"}]})",
                             R"({"boot":4,"at":5,"sessions":[],"stopped_at":"x"})", "not json"}) {
    dir.write(kBootLiveFile, broken);
    EXPECT_FALSE(read_boot_live(dir.path()).has_value()) << broken;
  }
}

TEST(BootRecords, TheJournalKeepsItsNewest500LinesAndSetsAnUnreadableOneAside) {
  TempDir dir;
  std::string text;
  for (int i = 0; i < 500; ++i) text += R"({"n":)" + std::to_string(i) + "}\n";
  dir.write(kBootResumeLogFile, text);
  append_boot_resume_line(dir.path(), *json::read_strict(R"({"n":500})"));
  std::vector<json::Value> lines = read_boot_resume_log(dir.path());
  ASSERT_EQ(lines.size(), 500u);
  EXPECT_EQ(json::write_value(lines.front()), R"({"n":1})");
  EXPECT_EQ(json::write_value(lines.back()), R"({"n":500})");

  // A journal that cannot be read is kept aside, not replaced by the one new line.
  std::filesystem::remove(dir.path() / kBootResumeLogFile);
  std::filesystem::create_directories(dir.path() / kBootResumeLogFile / "inside");
  append_boot_resume_line(dir.path(), *json::read_strict(R"({"n":501})"));
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "boot-resume.jsonl.unreadable" / "inside"));
  lines = read_boot_resume_log(dir.path());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(json::write_value(lines.front()), R"({"n":501})");
}

}  // namespace
}  // namespace lanternwick
