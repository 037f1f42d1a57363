// What another machine's dispatch asks of this one's tool, over a loopback sshd: its capacity
// read, and its groups with their repository roots, in which the folder of a repository is found.
#include <filesystem>
#include <fstream>

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "core/programs/remote_command.h"
#include "core/programs/remote_repository.h"
#include "platform/user_folders.h"
#include "runtime/sessions/dispatch_overflow.h"
#include "tests/cli/tool_fixture.h"
#include "tests/support/build_paths.h"
#include "tests/support/scoped_env.h"
#include "tests/support/sshd_fixture.h"

namespace lanternwick::testing {
namespace {

namespace fs = std::filesystem;

class OverflowCommands : public Tool {
 protected:
  void SetUp() override {
    if (!SshdFixture::available()) GTEST_SKIP() << "no ssh client and server here";
    sshd_ = std::make_unique<SshdFixture>();
    ASSERT_EQ(tool({"vault", "use", "file"}).exit_code, 0);
    program_ = sshd_->remote_program("lw-there", kToolPath, {{"LANTERNWICK_LOG_DIR", (dir_ / "there-log").string()}})
                   .string();
  }
  std::optional<json::Value> there(const std::vector<std::string>& words) {
    ScopedEnv path("PATH", sshd_->path_env());
    return remote_json_command(ssh_runner(kSshLongLimit), RemoteTool{program_, data()}, sshd_->machine(), words);
  }

  // A checkout whose origin is git@github.com:acme/app.git, in the group "App" of `data_dir`.
  fs::path clone_in_group(const std::string& data_dir) {
    const fs::path clone = fs::canonical(dir_.path()) / "work" / "app";
    fs::create_directories(clone / ".git" / "objects");
    fs::create_directories(clone / ".git" / "refs");
    std::ofstream(clone / ".git" / "HEAD") << "ref: refs/heads/main\n";
    std::ofstream(clone / ".git" / "config") << "[remote \"origin\"]\n\turl = git@github.com:acme/app.git\n";
    fs::create_directories(clone.parent_path() / "plain");
    const ChildResult saved = run_child(
        {kToolPath, "--data-dir", data_dir, "op",
         R"({"operation":"save_project","name":"App","folders":[")" + clone.string() + R"(",")" +
             (clone.parent_path() / "plain").string() + R"("],"account_ids":[]})"},
        env());
    EXPECT_EQ(saved.exit_code, 0) << saved.out << saved.err;
    return clone;
  }

  std::unique_ptr<SshdFixture> sshd_;
  std::string program_;
};

TEST_F(OverflowCommands, CapacityAndTheGroupsWithTheirRoots) {
  const std::optional<json::Value> capacity = there({"--json", "capacity"});
  ASSERT_TRUE(capacity && capacity->is_object());
  for (const char* key : {"cap", "used", "board_admitted", "board_share_clamped", "refused_last_hour"}) {
    EXPECT_NE(capacity->find(key), nullptr) << key << " " << json::write_value(*capacity);
  }

  const fs::path clone = clone_in_group(data());

  const std::optional<json::Value> projects = there({"--json", "project", "list"});
  ASSERT_TRUE(projects && projects->find("projects")) << (projects ? json::write_value(*projects) : "no answer");
  const json::Value& group = projects->find("projects")->items().at(0);
  EXPECT_EQ(json::write_value(*group.find("roots")),
            R"([{"folder":")" + clone.string() + R"(","remote":"github.com/acme/app"}])");
  EXPECT_EQ(json::write_value(*group.find("accounts")), "[]");
  EXPECT_EQ(json::write_value(*group.find("shared_accounts")), "[]");
  EXPECT_EQ(remote_repository_folder(*projects, "github.com/acme/app"), clone.string());
}

// `start_overflow` asks the overflow machine's tool at its standard place with its own data folder
// (not where a grant on record places it) for its groups, accounts and capacity, and answers the
// folder of the repository there.
TEST_F(OverflowCommands, StartOverflowFindsTheRepositoryOnTheOtherMachine) {
  const fs::path home = sshd_->home();
  const std::string there =
      platform::default_data_folder([&](const char* name) -> std::optional<std::string> {
        return std::string_view(name) == "HOME" ? std::optional(home.string()) : std::nullopt;
      })->string();
  fs::create_directories(there);
  ASSERT_EQ(run_child({kToolPath, "--data-dir", there, "vault", "use", "file"}, env()).exit_code, 0);
  const fs::path clone = clone_in_group(there);
  fs::create_directories((home / kDefaultRemoteProgram).parent_path());
  fs::create_symlink(program_, home / kDefaultRemoteProgram);
  const std::string ask = R"({"operation":"start_overflow","provider":"claude","working_directory":")" +
                          clone.string() + R"("})";
  EXPECT_EQ(json::write_value(op(ask)), R"({"folder":null,"machine":null,"why":"no_overflow_machine"})");

  std::ofstream(fs::path(data()) / kOverflowMachinesFile) << R"({"machines":["peer"]})";
  const std::string elsewhere = (dir_ / "elsewhere").string();
  fs::create_directories(elsewhere);
  ASSERT_EQ(run_child({kToolPath, "--data-dir", elsewhere, "vault", "use", "file"}, env()).exit_code, 0);
  std::ofstream(fs::path(data()) / "seats.jsonl")
      << R"({"at":1,"event":"granted","account":"a","machine":"peer","pool":"p","program":")" << program_
      << R"(","data_dir":")" << elsewhere << R"(","ordered_by":"agent"})" << "\n";
  extra_env_["PATH"] = sshd_->path_env();
  EXPECT_EQ(json::write_value(op(ask)), R"({"folder":")" + clone.string() + R"(","machine":"peer","why":null})");
}

}  // namespace
}  // namespace lanternwick::testing
