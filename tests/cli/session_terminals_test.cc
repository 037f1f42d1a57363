// Terminal windows on sessions end to end: `session_terminal` and `session_attach` run by the real
// tool, their "open/launch.command" opened in a tmux server of the test's own, and `attach` as the
// viewer of a real session host.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/json/json_writer.h"
#include "core/programs/remote_command.h"
#include "core/sessions/session_host_channel.h"
#include "core/sessions/session_scripts.h"
#include "runtime/operations/operation_classes.h"
#include "runtime/sessions/session_end.h"
#include "tests/cli/tool_fixture.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;
using testing::run_child;
using testing::TempDir;

constexpr char kMachineMessage[] =
    "Name the other machine as ssh knows it: letters, digits, dots, hyphens, @ and : only.";

// The session's program: writes its pid (whole, by a rename), then waits for input.
constexpr char kWaitingProgram[] =
    "#!/bin/sh\n"
    "echo $$ > \"$(dirname \"$0\")/program.pid.tmp\" && mv \"$(dirname \"$0\")/program.pid.tmp\" "
    "\"$(dirname \"$0\")/program.pid\"\n"
    "while read line; do echo \"got $line\"; done\n";

class SessionTerminals : public testing::Tool {
 protected:
  SessionTerminals() {
    server_ = "lw-" + dir_.path().filename().string();
    extra_env_["LANTERNWICK_TERMINAL"] = "/usr/bin/tmux -L " + server_ + " new-session -d";
    extra_env_["SHELL"] = "/bin/sh";
    extra_env_["TMUX"] = "";
  }
  ~SessionTerminals() override { run_child({"/usr/bin/tmux", "-L", server_, "kill-server"}, {}); }
  void SetUp() override {
    if (!testing::kProgramHasTestHooks) GTEST_SKIP() << testing::kHostsSessions;
  }

  std::string tmux_panes(const std::string& format) {
    return run_child({"/usr/bin/tmux", "-L", server_, "list-panes", "-a", "-F", format}, {}).out;
  }
  // The panes' value of `format` once one pane shows `expected`.
  std::string wait_for_pane(const std::string& format, const std::string& expected) {
    for (;;) {
      std::string panes = tmux_panes(format);
      if (panes.find(expected) != std::string::npos) return panes;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  fs::path script_path() const { return dir_ / "data" / "open" / "launch.command"; }

  // The host's record once it says `viewers`; null once `ended` says it never will.
  json::Value record_with_viewers(const std::string& launch_id, uint64_t viewers, const std::function<bool()>& ended) {
    while (true) {
      auto value = json::read_strict(TempDir::read(dir_ / "data" / "sessions" / (launch_id + ".json")));
      uint64_t count = 0;
      if (value.ok() && value->is_object() && value->find("viewers") && value->find("viewers")->get_u64(count) &&
          count == viewers) {
        return *value;
      }
      if (ended()) return json::Value();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  static std::function<bool()> ended(testing::ChildProcess& host) {
    return [&host] { return host.wait(std::chrono::milliseconds(0)).has_value(); };
  }
  std::string screen() { return run_child({"/usr/bin/tmux", "-L", server_, "capture-pane", "-p", "-J"}, {}).out; }

  std::string server_;
};

mode_t mode_of(const fs::path& path) {
  struct stat facts {};
  EXPECT_EQ(::lstat(path.c_str(), &facts), 0) << path;
  return facts.st_mode & 07777;
}

std::string text_json(const std::string& text) { return json::write_value(json::Value::string(text)); }

TEST_F(SessionTerminals, TerminalOpensALoginShellInTheSessionsFolder) {
  const fs::path folder = fs::canonical(dir_.path()) / "it's $x";
  fs::create_directory(folder);
  const json::Value answer = op(R"({"operation":"session_terminal","folder":)" + text_json(folder.string()) + "}");
  EXPECT_EQ(json::write_value(answer), R"({"opened":)" + text_json(folder.string()) + R"(,"target":null})");
  EXPECT_EQ(mode_of(script_path()), 0700u);
  EXPECT_EQ(TempDir::read(script_path()), *open_terminal_in_folder(folder.string(), std::nullopt));
  EXPECT_EQ(wait_for_pane("#{pane_current_path}", folder.string()), folder.string() + "\n");

  // On another machine the folder is that machine's: it need not exist here.
  const json::Value remote =
      op(R"({"operation":"session_terminal","folder":"/not/here","target":"me_1@box.example"})");
  EXPECT_EQ(json::write_value(remote), R"({"opened":"/not/here","target":"me_1@box.example"})");
  EXPECT_EQ(TempDir::read(script_path()), *open_terminal_in_folder("/not/here", "me_1@box.example"));
  EXPECT_EQ(mode_of(script_path()), 0700u);
}

TEST_F(SessionTerminals, TerminalRefusals) {
  const struct {
    std::string operation;
    std::string message;
  } cases[] = {
      {R"({"operation":"session_terminal","folder":"rel"})", session_script_message::kFolderUnknown},
      {R"({"operation":"session_terminal","folder":"/no/such/folder"})", session_script_message::kFolderUnknown},
      {R"({"operation":"session_terminal","folder":"/tmp","target":"-oProxyCommand=x"})", kMachineMessage},
      {R"({"operation":"session_terminal","folder":"/tmp","target":"a b"})", kMachineMessage},
      {R"({"operation":"session_terminal","folder":"/tmp","target":""})", kMachineMessage},
      {R"({"operation":"session_terminal","folder":"rel","target":"box"})", session_script_message::kFolderUnknown},
      {R"({"operation":"session_attach","launch_id":"a b"})", session_end_message::kNoLaunch},
      {R"({"operation":"session_attach","launch_id":"L-1","target":"-x"})", kMachineMessage},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.operation), c.message + "\n") << c.operation;
  EXPECT_FALSE(fs::exists(script_path()));
  EXPECT_EQ(tmux_panes("#{pane_pid}"), "");
}

TEST_F(SessionTerminals, AttachOpensAViewerOnTheHostedLaunch) {
  const fs::path program = dir_.write("program", kWaitingProgram);
  fs::permissions(program, fs::perms::owner_all);
  testing::ChildProcess host(args({"session-host", "--launch-id", "L-1a", "--program", program.string()}), env());
  ASSERT_GT(testing::wait_for_pid_file(dir_ / "program.pid"), 0) << host.err_so_far();
  ASSERT_TRUE(record_with_viewers("L-1a", 0, ended(host)).is_object());

  const json::Value answer = op(R"({"operation":"session_attach","launch_id":"L-1a"})");
  EXPECT_EQ(json::write_value(answer), R"({"opened":"L-1a","target":null})");
  EXPECT_EQ(mode_of(script_path()), 0700u);
  EXPECT_EQ(TempDir::read(script_path()), "#!/bin/sh\nexec '" + std::string(testing::kToolPath) + "' --data-dir '" +
                                              data() + "' attach 'L-1a'\n");
  // The pane's tool is the one viewer there is; a viewer that ends takes its pane with it.
  bool pane_seen = false;
  const auto viewer_ended = [&] {
    const bool pane = !tmux_panes("#{pane_pid}").empty();
    pane_seen = pane_seen || pane;
    return ended(host)() || (pane_seen && !pane);
  };
  EXPECT_TRUE(record_with_viewers("L-1a", 1, viewer_ended).is_object())
      << tmux_panes("#{pane_start_command} #{pane_dead}");

  // With a target the tool is asked to attach on that machine.
  const json::Value remote = op(R"({"operation":"session_attach","launch_id":"L-1a","target":"box"})");
  EXPECT_EQ(json::write_value(remote), R"({"opened":"L-1a","target":"box"})");
  EXPECT_EQ(TempDir::read(script_path()), "#!/bin/sh\nexec '" + std::string(testing::kToolPath) + "' --data-dir '" +
                                              data() + "' attach 'L-1a' --target 'box'\n");

  ASSERT_EQ(tool({"sessions", "end", "L-1a"}).exit_code, 0);
  host.wait();
}

// At a terminal, `attach` says once, before the session's screen, how to leave the session
// running; the command on that line, pasted into bash, detaches the viewer and the session runs on.
TEST_F(SessionTerminals, AttachSaysHowToLeaveTheSessionRunning) {
  const fs::path program = dir_.write("program", kWaitingProgram);
  fs::permissions(program, fs::perms::owner_all);
  testing::ChildProcess host(args({"session-host", "--launch-id", "L-1a", "--program", program.string()}), env());
  const int session = testing::wait_for_pid_file(dir_ / "program.pid");
  ASSERT_GT(session, 0) << host.err_so_far();
  // The viewer starts once the host listens, which its record says.
  ASSERT_TRUE(record_with_viewers("L-1a", 0, ended(host)).is_object()) << host.err_so_far();
  const std::string viewer_end = "viewer ended";
  const std::string attach =
      std::string(testing::kToolPath) + " --data-dir " + data() + " attach L-1a; echo " + viewer_end + "; sleep 60";
  run_child({"/usr/bin/tmux", "-L", server_, "new-session", "-d", "-x", "250", attach}, env());
  const auto viewer_ended = [&] { return ended(host)() || screen().find(viewer_end) != std::string::npos; };
  ASSERT_TRUE(record_with_viewers("L-1a", 1, viewer_ended).is_object()) << screen();
  const std::string lead = "Attached to the session of launch L-1a: what you type goes to it, Ctrl-C too. To leave it "
                           "running, close this window, or from another terminal: kill ";
  std::string shown = screen();
  while (shown.find(lead) == std::string::npos && shown.find(viewer_end) == std::string::npos) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    shown = screen();
  }
  const size_t at = shown.find(lead);
  ASSERT_NE(at, std::string::npos) << shown;
  EXPECT_EQ(shown.find(lead, at + 1), std::string::npos) << "told more than once: " << shown;
  const std::string kill = shown.substr(at + lead.size() - 5, shown.find('\n', at) - (at + lead.size() - 5));
  EXPECT_EQ(run_child({"/bin/bash", "-c", kill}, env()).exit_code, 0) << kill;
  EXPECT_TRUE(record_with_viewers("L-1a", 0, ended(host)).is_object()) << "the viewer did not leave";
  EXPECT_EQ(::kill(session, 0), 0) << "the session ended with its viewer";

  ASSERT_EQ(tool({"sessions", "end", "L-1a"}).exit_code, 0);
  host.wait();
}

TEST_F(SessionTerminals, AttachWithoutAHostStartsNone) {
  const struct {
    std::vector<std::string> args;
    std::string out;
    std::string err;
  } cases[] = {
      {{"attach", "L-1a"}, "", std::string(host_channel_message::kNoSession) + "\n"},
      {{"--json", "attach", "L-1a"}, R"({"ok":false,"error":"No session with this launch id is open here."})" "\n", ""},
      {{"attach", "a b"}, "", "The launch id must be 1 to 64 letters, digits or hyphens.\n"},
  };
  for (const auto& c : cases) {
    const testing::ChildResult r = tool(c.args);
    EXPECT_EQ(r.exit_code, 1) << c.args.back();
    EXPECT_EQ(r.out, c.out) << c.args.back();
    EXPECT_EQ(r.err, c.err) << c.args.back();
  }
  EXPECT_FALSE(fs::exists(dir_ / "data" / "sessions" / "L-1a.json"));
  EXPECT_NE(tool({"--help"}).out.find("attach"), std::string::npos);
}

}  // namespace
}  // namespace lanternwick
