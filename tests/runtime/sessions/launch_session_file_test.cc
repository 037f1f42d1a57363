// The launch record and its home's ".session.json", the handoff script's first turn and the
// working-folder check, on real files.
#include "runtime/sessions/launch_session_file.h"

#include <fstream>
#include <gtest/gtest.h>

#include "base/json/json_reader.h"
#include "core/files/private_storage.h"
#include "core/sessions/launch_records.h"
#include "runtime/sessions/catalog_launch.h"
#include "tests/support/fixed_env.h"
#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;

class LaunchSessionFile : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = data_.path() / "runtimes" / "agent-x";
    ASSERT_TRUE(ensure_private_dir((data_.path() / "runtimes").string()).ok());
    ASSERT_TRUE(ensure_private_dir(home_.string()).ok());
  }
  void record(const std::string& id) {
    json::Value value = json::Value::object({{"home_path", json::Value::string("runtimes/agent-x")},
                                             {"launch_id", json::Value::string(id)}});
    ASSERT_TRUE(write_launch_record(data_.path(), id, value).ok());
  }
  void session(const std::string& text) { ASSERT_TRUE(write_private_file((home_ / ".session.json").string(), text).ok()); }
  std::string permissions_of(const json::Value& value) {
    const json::Value* p = value.find("permissions");
    return p && p->is_string() ? p->as_string() : "absent";
  }
  std::string session_permissions() {
    return permissions_of(json::read_strict(testing::TempDir::read(home_ / ".session.json")).value());
  }

  testing::TempDir data_;
  fs::path home_;
};

TEST_F(LaunchSessionFile, TheHomeCountsOnlyWhileItNamesTheLaunch) {
  record("l1");
  record("l2");
  session(R"({"launch_id":"l2"})");
  EXPECT_FALSE(read_launch_session_json(data_.path(), *read_launch_record(data_.path(), "l1")));
  EXPECT_EQ(read_launch_session_json(data_.path(), *read_launch_record(data_.path(), "l2")), home_);

  // A later launch owns the home: only the record of the earlier one changes.
  set_launch_permissions(data_.path(), "l1", "ask", home_);
  EXPECT_EQ(permissions_of(*read_launch_record(data_.path(), "l1")), "ask");
  EXPECT_EQ(session_permissions(), "absent");
  set_launch_permissions(data_.path(), "l2", "ask", home_);
  EXPECT_EQ(session_permissions(), "ask");

  // An id that breaks the id rule changes nothing at all.
  record("l_3");
  set_launch_permissions(data_.path(), "l_3", "ask", home_);
  EXPECT_EQ(testing::TempDir::read(launch_record_path(data_.path(), "l_3")).find("permissions"), std::string::npos);

  session(R"({"launch_id":"l2","pad":")" + std::string(65'537 - 27, 'x') + R"("})");
  ASSERT_EQ(fs::file_size(home_ / ".session.json"), 65'537u);
  EXPECT_FALSE(read_launch_session_json(data_.path(), *read_launch_record(data_.path(), "l2")));
}

TEST(ContinueHandoff, TheFirstTurnRunsBeforeTheResume) {
  testing::TempDir dir;
  const fs::path work = dir.path() / "it's";
  fs::create_directories(work);
  LaunchEnvironment env;
  env.set("A", "1");
  const std::string script = continue_handoff(dir.path(), "/bin/agent", {"-p", "it's"}, {"--resume", "s"}, env, work,
                                              std::nullopt, testing::env_with({{"PATH", "/usr/bin"}}));
  const std::string quoted_work = "'" + dir.path().string() + "/it'\\''s'";
  const std::string expected_tail = "cd " + quoted_work + " || exit 1\n" +
                                    "if ! '/bin/agent' '-p' 'it'\\''s'; then\n"
                                    "  printf '%s\\n' 'The first turn did not finish, so the handoff may not have been "
                                    "accepted. Nothing was resumed; run lanternwick continue again or open the workflow "
                                    "by hand.' >&2\n"
                                    "  exit 1\n"
                                    "fi\n"
                                    "exec '/bin/agent' '--resume' 's'\n";
  ASSERT_GE(script.size(), expected_tail.size());
  EXPECT_EQ(script.substr(script.size() - expected_tail.size()), expected_tail) << script;
}

TEST(ResolveWorkingFolder, OnlyARealFolderOutsideTheDataFolderIsAWorkingFolder) {
  testing::TempDir dir;
  const fs::path data = dir.path() / "data";
  const fs::path outside = dir.path() / "work";
  fs::create_directories(data / "inner");
  fs::create_directories(outside);
  std::ofstream(dir.path() / "file.txt") << "x";
  fs::create_directory_symlink(outside, dir.path() / "to-work");
  fs::create_directory_symlink(data / "inner", dir.path() / "to-inner");
  const std::string choose = "Choose an existing project directory.";
  struct Case {
    std::string folder;
    std::string refusal;
  };
  const Case cases[] = {
      {"work/app", choose},
      {"", choose},
      {(dir.path() / "file.txt").string(), choose},
      {(dir.path() / "missing").string(), choose},
      {data.string(), choose},
      {(data / "inner").string(), choose},
      {(dir.path() / "to-inner").string(), choose},
      {(dir.path() / "to-work").string(), ""},
  };
  for (const Case& c : cases) {
    Result<fs::path> resolved = resolve_working_folder(data, c.folder);
    EXPECT_EQ(resolved.ok() ? "" : resolved.message(), c.refusal) << c.folder;
    if (resolved.ok()) EXPECT_EQ(*resolved, fs::canonical(outside));
  }
  Result<fs::path> homeless = resolve_working_folder(dir.path() / "no-data", outside.string());
  EXPECT_EQ(homeless.ok() ? "" : homeless.message(), "Managed home unavailable.");
}

}  // namespace
}  // namespace lanternwick
