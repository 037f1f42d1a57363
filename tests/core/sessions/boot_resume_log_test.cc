#include "core/sessions/boot_resume_log.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

using testing::TempDir;

std::vector<std::string> texts(const std::vector<json::Value>& values) {
  std::vector<std::string> out;
  for (const json::Value& v : values) out.push_back(json::write_value(v));
  return out;
}

std::vector<json::Value> lines(const std::vector<std::string>& texts) {
  std::vector<json::Value> out;
  for (const std::string& t : texts) out.push_back(*json::read_strict(t));
  return out;
}

TEST(BootResumeLog, ReadsEachLineThatIsOneJsonValue) {
  TempDir dir;
  EXPECT_TRUE(read_boot_resume_log(dir.path()).empty());
  dir.write(kBootResumeLogFile,
            "{\"a\":1}\r\n"
            "\n"
            "not json\n"
            "  {\"b\":\"\xff\"}  \n"
            "[1]\n"
            "{\"c\":3}");
  const std::vector<json::Value> read = read_boot_resume_log(dir.path());
  ASSERT_EQ(read.size(), 4u);
  EXPECT_EQ(json::write_value(read[0]), R"({"a":1})");
  EXPECT_EQ(read[1].find("b")->as_string(), "\xef\xbf\xbd");  // the invalid byte replaced
  EXPECT_EQ(json::write_value(read[2]), "[1]");
  EXPECT_EQ(json::write_value(read[3]), R"({"c":3})");
  // A larger file than the limit is not read at all.
  dir.write(kBootResumeLogFile, std::string(kBootResumeLogLimit + 1, ' '));
  EXPECT_TRUE(read_boot_resume_log(dir.path()).empty());
}

TEST(BootResumeLog, ProgressOfOneBoot) {
  struct Case {
    const char* what;
    std::vector<std::string> records;
    std::vector<std::string> sessions;
    std::vector<std::string> pending;
  };
  const std::string intent_a = R"({"boot":100,"phase":"intent","session":"A"})";
  const std::string intent_b = R"({"boot":100,"phase":"intent","session":"B"})";
  const Case cases[] = {
      {"an outcome settles the intent", {intent_a, R"({"boot":100,"phase":"outcome","session":"A"})"}, {"A"}, {}},
      {"a line without a phase settles it too", {intent_a, R"({"boot":100,"session":"A"})"}, {"A"}, {}},
      {"a line of another boot is ignored", {intent_a, R"({"boot":99,"phase":"outcome","session":"A"})"}, {"A"},
       {intent_a}},
      {"two intents both wait", {intent_a, intent_a}, {"A"}, {intent_a, intent_a}},
      {"only the session's own intents go", {intent_a, intent_b, R"({"boot":100,"phase":"outcome","session":"A"})"},
       {"A", "B"}, {intent_b}},
      {"a boot as text or with a fraction is no line of the boot",
       {R"({"boot":"100","phase":"intent","session":"A"})", R"({"boot":100.0,"phase":"intent","session":"B"})"}, {},
       {}},
      {"a numeric session is no line", {R"({"boot":100,"phase":"intent","session":7})"}, {}, {}},
      {"not an object", {"[100]", R"("A")"}, {}, {}},
  };
  for (const Case& c : cases) {
    const BootResumeProgress progress = boot_resume_progress(lines(c.records), 100);
    EXPECT_EQ(std::vector<std::string>(progress.sessions.begin(), progress.sessions.end()), c.sessions) << c.what;
    EXPECT_EQ(texts(progress.pending), c.pending) << c.what;
  }
}

// The lines the reader takes stay, written back as it sees them; the journal has no lock file.
TEST(BootResumeLog, AppendKeepsTheLinesTheReaderTakesAsItReadsThem) {
  TempDir dir;
  dir.write(kBootResumeLogFile,
            "{\"at\": 1, \"boot\": 2, \"phase\": \"outcome\"}\r\n"
            "\n"
            "not json\n"
            "{\"b\":\"\xff\"}\n");
  append_boot_resume_line(dir.path(), *json::read_strict(R"({"c":3})"));
  EXPECT_EQ(TempDir::read(dir.path() / kBootResumeLogFile),
            "{\"at\":1,\"boot\":2,\"phase\":\"outcome\"}\n"
            "{\"b\":\"\xef\xbf\xbd\"}\n"
            "{\"c\":3}\n");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "boot-resume.lock"));
}

}  // namespace
}  // namespace lanternwick
