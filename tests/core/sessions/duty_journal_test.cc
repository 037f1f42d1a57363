// The duty officer's settings file and the duty journal: defaults, ranges and the exact file; the
// locked append that keeps the newest 500 records and never loses a long or garbled journal; the
// per-session latest times and the sessions of a running restart wave.
#include "core/sessions/duty_journal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "core/files/private_storage.h"
#include "core/sessions/restart_waves.h"
#include "core/sessions/session_journals.h"
#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

json::Value parse(const std::string& text) { return *json::read_strict(text); }

void put(const fs::path& file, const std::string& text) { ASSERT_TRUE(write_private_file(file.string(), text).ok()); }

TEST(DutySettings, DefaultsRangesAndTheExactFile) {
  TempDir dir;
  EXPECT_EQ(*load_duty_settings(dir.path()), DutySettings{});
  DutySettings off;
  off.on = false;
  ASSERT_TRUE(save_duty_settings(dir.path(), off).ok());
  EXPECT_EQ(TempDir::read(dir / "duty.json"),
            R"({"on":false,"stuck_minutes":45,"waiting_minutes":60,"idle_minutes":60,"max_age_hours":4})");
  EXPECT_EQ(*load_duty_settings(dir.path()), off);

  struct Case {
    std::string file;
    bool readable;
  };
  const std::vector<Case> cases = {
      {R"({"on":false})", true},
      {R"({"stuck_minutes":10,"idle_minutes":1440,"max_age_hours":1})", true},
      {R"([false,45,60])", true},
      {R"({"stuck_minutes":9})", false},
      {R"({"max_age_hours":73})", false},
      {R"({"dry_run":true})", false},
      {R"({"stuck_minutes":-20})", false},
      {R"({"stuck_minutes":20.0})", false},
      {R"({"on":true,"on":false})", false},
      {R"([true,45,60,60,4,1])", false},
      {R"({"on":1})", false},
      {R"({} x)", false},
      {"{\"on\":true}" + std::string(4096, ' '), false},
  };
  for (const Case& c : cases) {
    put(dir / "duty.json", c.file);
    auto settings = load_duty_settings(dir.path());
    EXPECT_EQ(settings.ok(), c.readable) << c.file;
    if (!settings.ok()) {
      EXPECT_EQ(settings.message(), duty_message::kUnreadable);
    }
  }
  put(dir / "duty.json", R"([false,45,60])");
  EXPECT_FALSE(load_duty_settings(dir.path())->on);
  EXPECT_EQ(load_duty_settings(dir.path())->max_age_hours, 4u);

  // A link in the file's place is not followed.
  put(dir / "real.json", R"({"on":false})");
  fs::remove(dir / "duty.json");
  fs::create_symlink(dir / "real.json", dir / "duty.json");
  EXPECT_FALSE(load_duty_settings(dir.path()).ok());

  // A change out of range is refused and writes nothing.
  DutySettings bad;
  bad.max_age_hours = 0;
  fs::remove(dir / "duty.json");
  auto saved = save_duty_settings(dir.path(), bad);
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.message(), duty_message::kOutOfRange);
  EXPECT_FALSE(fs::exists(dir / "duty.json"));
}

TEST(DutyJournal, AppendsSortedRecordsAndKeepsTheNewest500) {
  TempDir dir;
  duty_log_locked(dir.path(), parse(R"({"session":"S","at":1,"target":{"pool":null,"config":"/c"}})"));
  EXPECT_EQ(TempDir::read(dir / "duty.jsonl"), "{\"at\":1,\"session\":\"S\",\"target\":{\"config\":\"/c\",\"pool\":null}}\n");
  struct stat lock {};
  ASSERT_EQ(::stat((dir / "duty.lock").c_str(), &lock), 0);
  EXPECT_EQ(lock.st_mode & 0777, 0600u);

  for (int i = 2; i <= 501; ++i) duty_log_locked(dir.path(), parse("{\"at\":" + std::to_string(i) + "}"));
  const std::vector<json::Value> records = read_duty_log(dir.path());
  ASSERT_EQ(records.size(), 500u);
  EXPECT_EQ(json::write_value(records.front()), R"({"at":2})");
  EXPECT_EQ(json::write_value(records.back()), R"({"at":501})");
}

TEST(DutyJournal, ALongOrGarbledJournalKeepsItsNewestLines) {
  TempDir dir;
  // Over 4 MiB: the reader takes every line, and the append keeps the newest 500 records.
  std::string text = R"({"action":"restart","at":1,"phase":"intent","session":"S"})" "\n";
  const std::string filler = "{\"pad\":\"" + std::string(1000, 'x') + "\"}\n";
  size_t lines = 1;
  for (; text.size() <= (uint64_t{4} << 20); ++lines) text += filler;
  text += "{\"at\":7,\"bad\":\"\xff\"}\n";
  put(dir / "duty.jsonl", text);
  std::vector<json::Value> records = read_duty_log(dir.path());
  ASSERT_EQ(records.size(), lines + 1);
  EXPECT_EQ(json::write_value(records.front()), R"({"action":"restart","at":1,"phase":"intent","session":"S"})");
  EXPECT_EQ(json::write_value(records.back()), "{\"at\":7,\"bad\":\"\xef\xbf\xbd\"}");
  duty_log_locked(dir.path(), parse(R"({"at":8})"));
  records = read_duty_log(dir.path());
  ASSERT_EQ(records.size(), 500u);
  EXPECT_EQ(json::write_value(records[records.size() - 2]), "{\"at\":7,\"bad\":\"\xef\xbf\xbd\"}");
  EXPECT_EQ(json::write_value(records.back()), R"({"at":8})");

  // A line that is not JSON is skipped by the reader and gone after the next append; a bare
  // number stays a record; a record written by hand is written again compact, its keys sorted.
  put(dir / "duty.jsonl", "{ \"at\" : 1, \"a\" : {\"z\":0, \"y\":[1, 2]} }\nnot json\n42\n");
  EXPECT_EQ(read_duty_log(dir.path()).size(), 2u);
  duty_log_locked(dir.path(), parse(R"({"at":2})"));
  EXPECT_EQ(TempDir::read(dir / "duty.jsonl"), "{\"a\":{\"y\":[1,2],\"z\":0},\"at\":1}\n42\n{\"at\":2}\n");
}

TEST(DutyJournal, SessionsOfTheRunningWave) {
  TempDir dir;
  EXPECT_TRUE(restart_wave_sessions(dir.path(), 1000).empty());
  RestartWave wave;
  wave.id = "w1";
  wave.reason = "update";
  wave.at = 900;
  fs::create_directories(dir / "restarts");
  for (const char* state : {"pending", "ending", "resuming", "back", "failed"}) {
    WaveEntry entry;
    entry.session = std::string("s-") + state;
    entry.state = state;
    wave.sessions.push_back(entry);
  }
  ASSERT_TRUE(restart_wave_record(dir.path(), wave).ok());
  EXPECT_EQ(restart_wave_sessions(dir.path(), 1000), (std::set<std::string>{"s-pending", "s-ending", "s-resuming"}));
  wave.done_at = 950;
  ASSERT_TRUE(restart_wave_record(dir.path(), wave).ok());
  EXPECT_TRUE(restart_wave_sessions(dir.path(), 1000).empty());
}

}  // namespace
}  // namespace lanternwick
