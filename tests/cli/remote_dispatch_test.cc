// A board run handed to another machine over a loopback sshd: that machine's own tool (a second
// data folder) receives the request folder and run script in a fresh worktree of the repository,
// and its launch refuses the run before any agent starts; the status read brings back its sentence
// and tidies the clean worktree away.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/json/json_writer.h"
#include "core/remote/remote_dispatch.h"
#include "tests/cli/tool_fixture.h"
#include "tests/support/build_paths.h"
#include "tests/support/scoped_env.h"
#include "tests/support/sshd_fixture.h"

namespace lanternwick::testing {
namespace {

namespace fs = std::filesystem;

bool git(const std::vector<std::string>& words) {
  std::vector<std::string> argv{"/usr/bin/env", "GIT_CONFIG_NOSYSTEM=1", "GIT_AUTHOR_NAME=t",
                                "GIT_AUTHOR_EMAIL=t@example.com", "GIT_COMMITTER_NAME=t",
                                "GIT_COMMITTER_EMAIL=t@example.com", "git"};
  argv.insert(argv.end(), words.begin(), words.end());
  return run_child(argv, {}).exit_code == 0;
}

std::string field(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m == nullptr ? "<absent>" : m->is_string() ? m->as_string() : json::write_value(*m);
}

TEST_F(Tool, ARunHandedToAnotherMachineIsRefusedThereBeforeItsAgentStarts) {
  if (!SshdFixture::available()) GTEST_SKIP() << "no ssh client and server here";
  SshdFixture sshd;
  const std::string there = (dir_ / "there").string();
  fs::create_directories(there);
  ASSERT_EQ(run_child({kToolPath, "--data-dir", there, "vault", "use", "file"}, env()).exit_code, 0);
  const std::string program =
      sshd.remote_program("lw-there", kToolPath, {{"LANTERNWICK_LOG_DIR", (dir_ / "there-log").string()}}).string();

  // The repository's origin is a bare folder named with a quote, reached through the address the
  // groups know it by.
  const fs::path base = fs::canonical(dir_.path()) / "it's here";
  const fs::path origin = base / "origin.git";
  const fs::path seed = base / "seed";
  const fs::path clone = base / "app";
  fs::create_directories(origin);
  fs::create_directories(seed);
  ASSERT_TRUE(git({"-C", origin.string(), "init", "-q", "--bare", "-b", "main"}));
  ASSERT_TRUE(git({"-C", seed.string(), "init", "-q", "-b", "main"}));
  ASSERT_TRUE(git({"-C", seed.string(), "commit", "-q", "--allow-empty", "-m", "first"}));
  ASSERT_TRUE(git({"-C", seed.string(), "push", "-q", "file://" + origin.string(), "main"}));
  ASSERT_TRUE(git({"clone", "-q", "file://" + origin.string(), clone.string()}));
  ASSERT_TRUE(git({"-C", clone.string(), "remote", "set-url", "origin", "git@github.com:acme/app.git"}));
  ASSERT_TRUE(git({"-C", clone.string(), "config", "url.file://" + origin.string() + ".insteadOf",
                   "git@github.com:acme/app.git"}));
  const ChildResult saved = run_child({kToolPath, "--data-dir", there, "op",
                                       R"({"operation":"save_project","name":"App","folders":[")" + clone.string() +
                                           R"("],"account_ids":[]})"},
                                      env());
  ASSERT_EQ(saved.exit_code, 0) << saved.out << saved.err;

  ScopedEnv path("PATH", sshd.path_env());
  const SshRunner ssh = ssh_runner(kSshLongLimit);
  RemoteDispatchRequest request;
  request.launch_id = "0f1e2d3c-4b5a-4978-8877-665544332211";
  request.remote = "github.com/acme/app";
  request.workflow_id = "wf_0123456789abcdef";
  request.handoff_id = "handoff:0123456789abcdef";
  request.request_id = "req-1";
  request.timeout_seconds = 600;
  request.request = json::Value::object({{"goal", json::Value::string("it's a test")}});
  Result<json::Value> out = dispatch_to_machine(sshd.machine(), RemoteTool{program, there}, request, ssh);
  ASSERT_TRUE(out.ok()) << out.message();
  ASSERT_EQ(field(*out, "state"), "started") << json::write_value(*out);
  EXPECT_EQ(field(*out, "repository"), clone.string());

  json::Value status;
  for (;;) {
    status = remote_dispatch_result(sshd.machine(), request.launch_id, ssh);
    if (field(status, "state") != "running") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_EQ(field(status, "state"), "exited") << json::write_value(status);
  EXPECT_EQ(field(status, "exit_code"), "1");
  const json::Value* refused = status.find("refused");
  ASSERT_NE(refused, nullptr) << json::write_value(status);
  EXPECT_EQ(field(*refused, "reason"), "target_refused");
  EXPECT_FALSE(field(*refused, "detail").empty());
  EXPECT_EQ(field(status, "worktree"), "removed");
  EXPECT_EQ(field(status, "result"), "null");
}

}  // namespace
}  // namespace lanternwick::testing
