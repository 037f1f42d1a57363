// The remote command line reaches the other machine word for word, names and paths that would
// change what ssh or the shell there does are refused, and a run of ssh against a real sshd on
// loopback gives the output, the other tool's failure line, or its fixed message, within its
// deadline and without leaving a process behind.
#include "core/programs/remote_command.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/process_table.h"
#include "tests/support/child_process.h"
#include "tests/support/sshd_fixture.h"
#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

using namespace std::chrono_literals;

TEST(RemoteCommand, QuotesEveryWordAndPlacesTheDataFolder) {
  EXPECT_EQ(quote_remote_word("it's"), "'it'\\''s'");
  EXPECT_EQ(quote_remote_word(""), "''");
  EXPECT_EQ(remote_command_line({"/opt/lw", std::nullopt}, {"--json", "sessions", "--rows"}),
            "'/opt/lw' '--json' 'sessions' '--rows'");
  EXPECT_EQ(remote_command_line({"/opt/lw", "/d/it's"}, {"--json"}), "'/opt/lw' '--data-dir' '/d/it'\\''s' '--json'");
  EXPECT_EQ(ssh_args("peer", "'x'"), (std::vector<std::string>{"peer", "--", "'x'"}));
  EXPECT_EQ(build_ssh_serve_line("'a' 'b'", {"/opt/lw", std::nullopt}, "K", "P"),
            "/usr/bin/env SSH_ORIGINAL_COMMAND=''\\''a'\\'' '\\''b'\\''' '/opt/lw' 'ssh-serve' '--sender-key' 'K' "
            "'--pool' 'P'");
}

TEST(RemoteCommand, SplitsOnlyWhatTheQuotingBuilds) {
  const std::vector<std::string> words{"/opt/lw", "it's", "", "a b", "''", "$HOME"};
  EXPECT_EQ(split_remote_command_line(remote_command_line({"/opt/lw", std::nullopt}, {"it's", "", "a b", "''", "$HOME"})),
            words);
  EXPECT_EQ(build_ssh_serve_line("'x'", {"/opt/lw", std::nullopt}, "K", "P", "1.n.s").substr(46),
            "'/opt/lw' 'ssh-serve' '--sender-key' 'K' '--pool' 'P' '--proof' '1.n.s'");
  for (const char* line : {"", "lw", "'lw' x", "'lw'  'x'", "'lw' 'x", "'lw''x'", "'lw' ", "'a'\\'b'", "'a'; 'b'"}) {
    EXPECT_FALSE(split_remote_command_line(line)) << line;
  }
}

TEST(RemoteCommand, ChecksMachineNamesAndPaths) {
  const std::string long_ok = "user_1@" + std::string(241, 'a') + ".b.c:22";
  ASSERT_EQ(long_ok.size(), 255u);
  const struct {
    std::string machine;
    bool ok;
  } names[] = {{"peer", true},          {"me@host.example:2222", true}, {long_ok, true},
               {"", false},             {"-oProxyCommand=x", false},    {long_ok + "a", false},
               {"two words", false},    {"h\xc3\xa9te", false},         {"a;b", false}};
  for (const auto& c : names) EXPECT_EQ(!check_machine_name(c.machine).has_value(), c.ok) << c.machine;

  const std::string program_message = "Give the other machine's lanternwick as an absolute path without quotes.";
  const std::string folder_message = "Give the other machine's data folder as an absolute path without quotes.";
  const struct {
    RemoteTool tool;
    std::optional<std::string> message;
  } paths[] = {
      {{"/opt/lw", "/data"}, std::nullopt},
      {locate_machine_tool(std::nullopt, std::nullopt), std::nullopt},  // the standard place, relative
      {{"bin/lw", "/data\"x"}, program_message},                        // both wrong: the program first
      {{"", std::nullopt}, program_message},
      {{"/opt/l'w", std::nullopt}, program_message},
      {{"/opt/lw\n", std::nullopt}, program_message},
      {{"/opt/lw", "data"}, folder_message},
      {{"/opt/lw", ""}, folder_message},
  };
  for (const auto& c : paths) EXPECT_EQ(check_remote_paths(c.tool), c.message) << c.tool.program;
}

TEST(RemoteCommand, LocatesTheToolWithGivenPathsFirst) {
  EXPECT_EQ(locate_machine_tool(std::nullopt, std::nullopt),
            (RemoteTool{".local/lib/orvane-lanternwick/lanternwick", std::nullopt}));
  EXPECT_EQ(locate_machine_tool("/opt/lw", "/d"), (RemoteTool{"/opt/lw", "/d"}));
}

TEST(RemoteCommand, ReadsOnlyAFailureReplyOnTheLastLine) {
  const struct {
    const char* text;
    std::optional<std::string> error;
  } cases[] = {
      {"{\"ok\": false, \"error\": \"No.\"}\r\n", "No."},
      {"{\"ok\": false, \"error\": \"No.\"}\r\nmore", std::nullopt},  // only the last line counts
      {"  {\"ok\":false,\"error\":\"No.\",\"extra\":1}  ", "No."},
      {"{\"ok\": true, \"error\": \"No.\"}", std::nullopt},
      {"{\"ok\": \"false\", \"error\": \"No.\"}", std::nullopt},
      {"{\"ok\": false, \"error\": 3}", std::nullopt},
      {"{\"ok\": false}", std::nullopt},
      {"[false]", std::nullopt},
      {"warning\nprogress\n{\"ok\": false, \"error\": \"No.\"}\n", "No."},
      {"{\"ok\": false, \"error\": \"No.\"}\n\n", std::nullopt},  // one line end only
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_remote_reply_line(c.text), c.error) << c.text;
}

class RemoteRun : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::SshdFixture::available()) GTEST_SKIP() << "no ssh client and server here";
    sshd_ = std::make_unique<testing::SshdFixture>();
  }

  Result<std::string> run(const std::string& remote, const std::optional<std::string>& input = std::nullopt,
                          std::chrono::seconds limit = 120s, const std::string& machine = "") {
    const std::string path = sshd_->path_env();
    return run_ssh(ssh_args(machine.empty() ? sshd_->machine() : machine, remote), input, limit,
                   [path](const char* name) -> std::optional<std::string> {
                     if (std::string_view(name) == "PATH") return path;
                     return std::nullopt;
                   });
  }

  std::unique_ptr<testing::SshdFixture> sshd_;
};

TEST_F(RemoteRun, GivesOutputInputAndTheFirstMebibyte) {
  auto plain = run(remote_command_line({"/bin/echo", std::nullopt}, {"it's", "$HOME", "~"}));
  ASSERT_TRUE(plain.ok()) << plain.message();
  EXPECT_EQ(*plain, "it's $HOME ~\n");

  auto echoed = run("cat", std::string("secret\n"));
  ASSERT_TRUE(echoed.ok()) << echoed.message();
  EXPECT_EQ(*echoed, "secret\n");
  auto nothing = run("cat");  // no input: end of file at once
  ASSERT_TRUE(nothing.ok()) << nothing.message();
  EXPECT_EQ(*nothing, "");

  auto big = run("head -c 5242880 /dev/zero | tr '\\0' a");
  ASSERT_TRUE(big.ok()) << big.message();
  EXPECT_EQ(big->size(), 1048576u);
  EXPECT_EQ(big->find_first_not_of('a'), std::string::npos);
}

TEST_F(RemoteRun, TurnsFailuresIntoTheReplyLineOrAFixedMessage) {
  const std::string reply = "  {\"ok\": false, \"error\": \"Refused there.\", \"code\": 7}";
  const struct {
    std::string remote;
    std::string failure;
  } cases[] = {
      {"echo warning >&2; echo '" + reply + "' >&2; exit 1", reply},
      {"echo '{\"ok\": false, \"error\": \"out\"}'; echo '{\"ok\": false, \"error\": \"err\"}' >&2; exit 1",
       "{\"ok\": false, \"error\": \"out\"}"},
      {"echo '{\"ok\": true, \"error\": \"x\"}' >&2; exit 1", "ssh failed."},
      {"echo '{\"ok\": false, \"error\": 1}' >&2; exit 1", "ssh failed."},
      {"echo plain >&2; exit 3", "ssh failed."},
  };
  for (const auto& c : cases) {
    auto result = run(c.remote);
    ASSERT_FALSE(result.ok()) << c.remote;
    EXPECT_EQ(result.message(), c.failure) << c.remote;
  }
}

// A peer that never reads its input cannot hold the run past its limit, and nothing ssh started
// outlives it.
TEST_F(RemoteRun, EndsAtTheDeadlineEvenWhileWritingAndLeavesNoProcess) {
  const std::string marker = "lw-never-reads-" + std::to_string(::getpid());
  auto stalled = run("sleep 600 # " + marker, std::string(4u << 20, 'x'), 2s);
  ASSERT_FALSE(stalled.ok());
  EXPECT_EQ(stalled.message(), "ssh timed out.");
  EXPECT_EQ(stalled.code(), kSshTimedOut);
  // The ssh client is gone at once; only the other machine's side may still be winding down.
  const auto entries = platform::list_process_entries();
  ASSERT_TRUE(entries.has_value());
  for (const auto& entry : *entries) {
    if (entry.command.find(marker) != std::string::npos) {
      EXPECT_EQ(entry.command.rfind("/usr/bin/ssh", 0), std::string::npos) << entry.command;
    }
  }

  // A proxy command that never connects lives in ssh's group and dies with it.
  std::ofstream(sshd_->folder() / "ssh_config", std::ios::app)
      << "Host stalled\n  ProxyCommand /bin/sh -c 'echo $$ > " << (sshd_->folder() / "proxy.pid").string()
      << "; exec sleep 600'\n";
  auto proxied = run("true", std::nullopt, 2s, "stalled");
  ASSERT_FALSE(proxied.ok());
  EXPECT_EQ(proxied.message(), "ssh timed out.");
  const int proxy = testing::wait_for_pid_file(sshd_->folder() / "proxy.pid");
  ASSERT_GT(proxy, 0);
  testing::wait_until_ended(proxy);
}

TEST_F(RemoteRun, RefusesAMachineThatReadsAsAnOption) {
  const testing::TempDir scratch;
  const auto pwn = scratch / "pwn";
  auto refused = run("true", std::nullopt, 120s, "-oProxyCommand=touch " + pwn.string());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.code(), kSshBadMachine);
  EXPECT_FALSE(std::filesystem::exists(pwn));
}

}  // namespace
}  // namespace lanternwick
