// The parking settings file and the bounded journals (the parking log and the resumable log):
// defaults, rules, the exact file, and what an append keeps of a log that is long, garbled or
// cannot be opened.
#include "core/sessions/parking_log.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "core/sessions/line_journal.h"
#include "core/sessions/session_journals.h"
#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

json::Value parse(const std::string& text) {
  auto value = json::read_strict(text);
  EXPECT_TRUE(value.ok()) << text;
  return value.ok() ? *value : json::Value();
}

TEST(ParkingSettings, DefaultsExactFileAndRules) {
  TempDir dir;
  EXPECT_EQ(*load_parking_settings(dir.path()), ParkingSettings{});
  ParkingSettings wanted{true, 15, {(dir / "keep").string()}};
  ASSERT_TRUE(save_parking_settings(dir.path(), wanted).ok());
  EXPECT_EQ(TempDir::read(dir / "parking.json"),
            R"({"on":true,"idle_minutes":15,"protect_folders":[")" + (dir / "keep").string() + R"("]})");
  EXPECT_EQ(*load_parking_settings(dir.path()), wanted);

  // Each broken rule is refused in a change (the file stays) and unreadable in the file.
  const std::string saved = TempDir::read(dir / "parking.json");
  struct Case {
    ParkingSettings settings;
    std::string file;
  };
  const std::vector<Case> broken = {
      {{false, 14, {}}, R"({"idle_minutes":14})"},
      {{false, 1441, {}}, R"({"idle_minutes":1441})"},
      {{false, 30, {""}}, R"({"protect_folders":[""]})"},
      {{false, 30, {"rel/dir"}}, R"({"protect_folders":["rel/dir"]})"},
      {{false, 30, std::vector<std::string>(201, "/a")}, ""},
  };
  for (const Case& c : broken) {
    Status refused = save_parking_settings(dir.path(), c.settings);
    EXPECT_EQ(refused.message(), parking_message::kOutOfRange);
    EXPECT_EQ(TempDir::read(dir / "parking.json"), saved);
  }
  for (const std::string& file : {std::string(R"({"idle_minutes":14})"), std::string(R"({"protect_folders":["rel"]})"),
                                  std::string(R"({"on":true,"on":false})"), std::string(R"({"on":null})"),
                                  std::string(R"({"on":true} x)")}) {
    dir.write("parking.json", file);
    EXPECT_EQ(load_parking_settings(dir.path()).message(), parking_message::kUnreadable) << file;
  }
  dir.write("parking.json", R"({"on":true,"other":1})");
  EXPECT_EQ(*load_parking_settings(dir.path()), (ParkingSettings{true, 30, {}}));
  dir.write("parking.json", R"([false,60,["/p"]])");
  EXPECT_EQ(*load_parking_settings(dir.path()), (ParkingSettings{false, 60, {"/p"}}));
}

TEST(ParkingLog, KeepsTheNewest500LinesAndCarriesGarbage) {
  TempDir dir;
  std::string old = "not json\n";
  for (int i = 1; i < 499; ++i) old += R"({"session":"S)" + std::to_string(i) + R"("})" "\n";
  dir.write("parking.jsonl", old);
  EXPECT_EQ(read_parking_log(dir.path()).size(), 498u);  // the garbage line is skipped by readers
  parking_log_locked(dir.path(), parse(R"({"session":"S500"})"));
  std::string text = TempDir::read(dir / "parking.jsonl");
  EXPECT_EQ(text, old + R"({"session":"S500"})" "\n");  // ... and kept by appends
  parking_log_locked(dir.path(), parse(R"({"session":"S501"})"));
  text = TempDir::read(dir / "parking.jsonl");
  EXPECT_EQ(split_journal_lines(text).size(), 500u);
  EXPECT_TRUE(text.starts_with(R"({"session":"S1"})" "\n"));
  EXPECT_TRUE(text.ends_with(R"({"session":"S501"})" "\n"));
}

// A log the readers cannot take keeps its newest records through the next append.
TEST(ParkingLog, AnAppendKeepsWhatALongGarbledOrUnopenableLogHeld) {
  TempDir dir;
  const std::string line = R"({"session":"old","outcome":"parked","pad":")" + std::string(1000, 'x') + R"("})";
  std::string big;
  while (big.size() <= 524'288) big += line + "\n";
  dir.write("parking.jsonl", "\xff\xfe" + big);
  EXPECT_TRUE(read_parking_log(dir.path()).empty());  // over the readers' limit
  parking_log_locked(dir.path(), parse(R"({"session":"new"})"));
  std::vector<json::Value> lines = read_parking_log(dir.path());
  ASSERT_GT(lines.size(), 400u);
  EXPECT_EQ(lines.size(), split_journal_lines(TempDir::read(dir / "parking.jsonl")).size());  // no cut line
  EXPECT_EQ(json::write_value(lines.front()), line);
  EXPECT_EQ(json::write_value(lines.back()), R"({"session":"new"})");

  // Bytes that are not UTF-8 are replaced; the records around them stay.
  dir.write("parking.jsonl", "{\"session\":\"a\xff\"}\n" + line + "\n");
  parking_log_locked(dir.path(), parse(R"({"session":"new"})"));
  lines = read_parking_log(dir.path());
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(*lines[0].find("session"), json::Value::string("a\xef\xbf\xbd"));
  EXPECT_TRUE(TempDir::read(dir / "parking.jsonl").starts_with("{\"session\":\"a\xef\xbf\xbd\"}\n"));  // on disk too

  // One that cannot be opened is set aside before the new log starts.
  fs::remove(dir / "parking.jsonl");
  fs::create_directories(dir / "parking.jsonl" / "inside");
  parking_log_locked(dir.path(), parse(R"({"session":"new"})"));
  EXPECT_TRUE(fs::is_directory(dir / "parking.jsonl.unreadable" / "inside"));
  EXPECT_EQ(TempDir::read(dir / "parking.jsonl"), R"({"session":"new"})" "\n");
}

TEST(ResumableLog, AppendKeepsTheNewest1000AndReadsNewestFirst) {
  TempDir dir;
  std::string old;
  for (int i = 0; i < 1000; ++i) old += R"({"at":)" + std::to_string(i) + R"(,"session":"S)" + std::to_string(i % 3) + "\"}\n";
  dir.write("resumable.jsonl", old);
  append_resumable_log(dir.path(), parse(R"({"at":1000,"session":"S1"})"));
  const std::string text = TempDir::read(dir / "resumable.jsonl");
  EXPECT_EQ(split_journal_lines(text).size(), 1000u);
  EXPECT_TRUE(text.starts_with(R"({"at":1,"session":"S1"})" "\n"));
  const std::vector<json::Value> newest = read_resumable_log(dir.path(), 0);
  ASSERT_EQ(newest.size(), 3u);
  EXPECT_EQ(json::write_value(newest[0]), R"({"at":1000,"session":"S1"})");
}

// A line the reader skips stays skipped: the append carries it along as it is, bytes that are not
// UTF-8 included, rather than mending it into a record that would outrank the session's last good one.
TEST(ResumableLog, AnAppendCarriesALineTheReaderSkipsAsItIs) {
  TempDir dir;
  const std::string old = "{\"at\":5,\"session\":\"S1\"}\n{\"at\":9,\"session\":\"S1\",\"reason\xd1\":\"limit\"}\n";
  dir.write("resumable.jsonl", old);
  append_resumable_log(dir.path(), parse(R"({"at":10,"session":"S2"})"));
  EXPECT_EQ(TempDir::read(dir / "resumable.jsonl"), old + R"({"at":10,"session":"S2"})" "\n");
  const std::vector<json::Value> newest = read_resumable_log(dir.path(), 0);
  ASSERT_EQ(newest.size(), 2u);
  EXPECT_EQ(json::write_value(newest[1]), R"({"at":5,"session":"S1"})");
}

}  // namespace
}  // namespace lanternwick
