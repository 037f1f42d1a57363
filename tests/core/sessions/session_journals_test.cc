#include "core/sessions/session_journals.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "core/files/private_storage.h"
#include "core/sessions/duty_journal.h"
#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;

json::Value parse(const std::string& text) { return *json::read_strict(text); }

void put(const fs::path& file, const std::string& text) { ASSERT_TRUE(write_private_file(file.string(), text).ok()); }

std::string texts(const std::vector<json::Value>& values) { return json::write_value(json::Value::array(values)); }

TEST(ResumableLog, NewestLinePerSessionSinceTheCutOff) {
  testing::TempDir data;
  put(data / "resumable.jsonl",
      "{\"session\":\"A\",\"at\":500,\"cwd\":\"/new-but-earlier\"}\n"
      "not json\n"
      "{\"session\":\"B\",\"at\":90}\n"
      "{\"session\":\"C\",\"at\":150.5}\n"
      "{\"session\":\"A\",\"at\":200,\"cwd\":\"/last\"}\r\n"
      "{\"session\":7,\"at\":300}\n");
  // The last line of a session wins even when an earlier one has the larger "at".
  EXPECT_EQ(texts(read_resumable_log(data.path(), 100)), R"([{"session":"A","at":200,"cwd":"/last"}])");
  EXPECT_EQ(texts(read_resumable_log(data.path(), 0)),
            R"([{"session":"A","at":200,"cwd":"/last"},{"session":"B","at":90}])");
  put(data / "resumable.jsonl", std::string(1'048'577, '\n'));
  EXPECT_TRUE(read_resumable_log(data.path(), 0).empty());
}

// An append makes its lock file private again, even one left readable by others.
TEST(JournalLocks, AnAppendMakesAnExistingLockFilePrivate) {
  const struct {
    const char* lock;
    void (*append)(const fs::path& data);
  } journals[] = {
      {"resumable.lock", [](const fs::path& data) { append_resumable_log(data, parse(R"({"at":1,"session":"S"})")); }},
      {"duty.lock", [](const fs::path& data) { duty_log_locked(data, parse(R"({"at":1})")); }},
  };
  for (const auto& journal : journals) {
    testing::TempDir data;
    put(data / journal.lock, "");
    ASSERT_EQ(::chmod((data / journal.lock).c_str(), 0644), 0);
    journal.append(data.path());
    struct stat lock {};
    ASSERT_EQ(::stat((data / journal.lock).c_str(), &lock), 0);
    EXPECT_EQ(lock.st_mode & 0777, 0600u) << journal.lock;
  }
}

TEST(DutyLog, KeepsEveryParsedLineInOrder) {
  testing::TempDir data;
  EXPECT_TRUE(read_duty_log(data.path()).empty());
  put(data / "duty.jsonl", "{\"phase\":\"intent\"}\n{broken\n42\n\"text\"\n");
  EXPECT_EQ(texts(read_duty_log(data.path())), R"([{"phase":"intent"},42,"text"])");
  // Bytes that are not UTF-8 are replaced, so the line is kept rather than the whole journal lost.
  put(data / "duty.jsonl", "{\"phase\":\"intent\"}\n\"\xff\"\n");
  EXPECT_EQ(texts(read_duty_log(data.path())), "[{\"phase\":\"intent\"},\"\xef\xbf\xbd\"]");
}

TEST(DutyLog, OutcomeMatchesItsIntentAsJsonValues) {
  const json::Value intent = parse(R"({"session":"S","action":"restart","pid":41,"phase":"intent"})");
  const struct {
    const char* record;
    bool matches;
  } cases[] = {
      {R"({"session":"S","action":"restart","pid":41,"outcome":"done"})", true},
      {R"({"session":"S","action":"restart","pid":41,"outcome":null})", true},
      {R"({"session":"S","action":"restart","pid":41,"phase":"intent"})", false},  // no outcome
      {R"({"session":"S","action":"restart","pid":42,"outcome":"done"})", false},
      {R"({"session":"S","action":"restart","pid":41.0,"outcome":"done"})", false},
      {R"({"session":"S","action":"close","pid":41,"outcome":"done"})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(record_matches_session(parse(c.record), intent), c.matches) << c.record;
  // Objects agree key by key, whatever the order of their members.
  const json::Value nested = parse(R"({"session":"S","pid":{"a":1,"b":[2]}})");
  EXPECT_TRUE(record_matches_session(parse(R"({"session":"S","pid":{"b":[2],"a":1},"outcome":"x"})"), nested));
  EXPECT_FALSE(record_matches_session(parse(R"({"session":"S","pid":{"b":[2],"c":1},"outcome":"x"})"), nested));
  EXPECT_FALSE(record_matches_session(parse(R"({"session":"S","pid":{"a":1},"outcome":"x"})"), nested));
  // A key both lack agrees.
  EXPECT_TRUE(record_matches_session(parse(R"({"session":"S","outcome":"x"})"), parse(R"({"session":"S"})")));
  // An intent built in memory agrees with the read outcome on a number held as signed or unsigned.
  const json::Value built = json::Value::object({{"session", json::Value::string("S")},
                                                 {"action", json::Value::string("restart")},
                                                 {"pid", json::Value::signed_integer(41)}});
  EXPECT_TRUE(record_matches_session(parse(R"({"session":"S","action":"restart","pid":41,"outcome":"y"})"), built));
  EXPECT_FALSE(record_matches_session(parse(R"({"session":"S","action":"restart","pid":41.0,"outcome":"y"})"), built));
}

TEST(ContinueOffers, EmptyRemovesTheFileAndBadFilesReadAsNone) {
  testing::TempDir data;
  const fs::path file = data / "continue-offers.json";
  write_continue_offers(data.path(), {{"S2", parse(R"({"taken_at":null,"offered_at":5,"launch_id":"L"})")},
                                      {"S1", parse("[1]")}});
  EXPECT_EQ(testing::TempDir::read(file), R"({"S1":[1],"S2":{"launch_id":"L","offered_at":5,"taken_at":null}})");
  EXPECT_EQ(read_continue_offers(data.path()).size(), 2u);
  write_continue_offers(data.path(), {});
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(read_continue_offers(data.path()).empty());
  for (const std::string& bad : {std::string("[]"), std::string("{"), "{\"S\":\"" + std::string(262'140, 'x') + "\"}"}) {
    put(file, bad);
    EXPECT_TRUE(read_continue_offers(data.path()).empty()) << bad.size();
  }
}

}  // namespace
}  // namespace lanternwick
