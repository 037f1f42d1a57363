// Hosted sessions end to end: `session-open` starting a host and attaching as a viewer,
// `session-host` itself, and `sessions end` / `session_end` over the host's socket. Real tool
// processes, a real terminal pair and a real socket.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "base/unix_time.h"
#include "cli/session_open.h"
#include "core/sessions/session_host_channel.h"
#include "core/sessions/session_host_start.h"
#include "platform/local_sockets.h"
#include "tests/support/foreign_user.h"
#include "runtime/operations/operation_classes.h"
#include "runtime/sessions/session_end.h"
#include "tests/cli/tool_fixture.h"

namespace lanternwick {
namespace {

using testing::Tool;

// The session's program: writes its pid (whole, by a rename), then echoes what it is given.
constexpr char kEchoProgram[] =
    "#!/bin/sh\n"
    "echo $$ > \"$(dirname \"$0\")/program.pid.tmp\" && mv \"$(dirname \"$0\")/program.pid.tmp\" "
    "\"$(dirname \"$0\")/program.pid\"\n"
    "echo ready\n"
    "while read line; do echo \"got $line\"; done\n";

class HostedSession : public Tool {
 protected:
  HostedSession() { extra_env_["LANTERNWICK_SESSION_ANSWER_SECONDS"] = "5"; }
  void SetUp() override {
    if (!testing::kProgramHasTestHooks) GTEST_SKIP() << testing::kHostsSessions;
  }

  std::filesystem::path program(const std::string& text, std::filesystem::perms perms) {
    std::filesystem::path file = dir_.write("program", text);
    std::filesystem::permissions(file, perms);
    return file;
  }

  std::filesystem::path record_path() const { return dir_ / "data" / "sessions" / "L-1a.json"; }

  // The host's record once it says `viewers`.
  json::Value record_with_viewers(uint64_t viewers) {
    for (;;) {
      auto value = json::read_strict(testing::TempDir::read(record_path()));
      uint64_t count = 0;
      if (value.ok() && value->is_object() && value->find("viewers") && value->find("viewers")->get_u64(count) &&
          count == viewers) {
        return *value;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  static int pid_of(const json::Value& record) {
    int64_t pid = 0;
    return record.is_object() && record.find("pid") && record.find("pid")->get_i64(pid) ? static_cast<int>(pid) : 0;
  }

  static bool running(int pid) { return pid > 0 && ::kill(pid, 0) == 0; }

  // Polls until `viewer` wrote `text`; false when it ended without it.
  bool wait_for_output(testing::ChildProcess& viewer, const std::string& text) {
    while (viewer.out_so_far().find(text) == std::string::npos) {
      if (viewer.wait(std::chrono::milliseconds(0))) return viewer.out_so_far().find(text) != std::string::npos;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }
};

TEST_F(HostedSession, ViewersComeAndGoWhileTheSessionRuns) {
  const std::string file = program(kEchoProgram, std::filesystem::perms::owner_all).string();
  auto viewer = std::make_unique<testing::ChildProcess>(
      args({"session-open", "--launch-id", "L-1a", "--program", file}), env());
  const json::Value attached = record_with_viewers(1);
  const int host = pid_of(attached);
  ASSERT_GT(host, 0) << viewer->err_so_far();
  const int session = testing::wait_for_pid_file(dir_ / "program.pid");
  ASSERT_GT(session, 0);
  const uint64_t host_started = testing::process_started(host);
  const uint64_t session_started = testing::process_started(session);
  EXPECT_NE(session, viewer->pid());  // the program runs under the host, not in the viewer
  ASSERT_TRUE(wait_for_output(*viewer, "ready"));
  viewer->write_stdin("abc\n");
  ASSERT_TRUE(wait_for_output(*viewer, "got abc"));
  EXPECT_NE(testing::TempDir::read(dir_ / "data" / "sessions" / "L-1a.output").find("got abc"), std::string::npos);
  // The record is private.
  struct stat facts {};
  ASSERT_EQ(::stat(record_path().c_str(), &facts), 0);
  EXPECT_EQ(facts.st_mode & 0777, 0600u);

  // Closing the window hangs the viewer up: it detaches, and the session goes on.
  viewer->signal(SIGHUP);
  const testing::ChildResult detached = viewer->wait();
  EXPECT_EQ(detached.exit_code, 0) << detached.err;
  EXPECT_EQ(pid_of(record_with_viewers(0)), host);
  EXPECT_TRUE(running(host));
  EXPECT_TRUE(running(session));

  // A second open attaches to the same host.
  viewer = std::make_unique<testing::ChildProcess>(args({"session-open", "--launch-id", "L-1a", "--program", file}),
                                                   env());
  EXPECT_EQ(pid_of(record_with_viewers(1)), host);
  ASSERT_TRUE(wait_for_output(*viewer, "got abc"));  // the newest output is shown on attach

  // The end: the answer, the viewer told, host and program gone, the record removed.
  auto ended = tool({"--json", "sessions", "end", "L-1a"});
  ASSERT_EQ(ended.exit_code, 0) << ended.err;
  auto answer = json::read_strict(ended.out);
  ASSERT_TRUE(answer.ok()) << ended.out;
  EXPECT_EQ(answer->find("launch_id")->as_string(), "L-1a");
  EXPECT_EQ(answer->find("reason")->as_string(), "ended");
  EXPECT_TRUE(answer->find("exit_code") != nullptr);
  viewer->wait();
  testing::wait_until_ended(host, host_started);
  testing::wait_until_ended(session, session_started);
  EXPECT_FALSE(std::filesystem::exists(record_path()));
  EXPECT_TRUE(std::filesystem::exists(dir_ / "data" / "sessions" / "L-1a.output"));
}

TEST_F(HostedSession, AProgramThatEndsEndsItsViewer) {
  const std::string file =
      program("#!/bin/sh\necho ready\nread line\necho done\nexit 3\n", std::filesystem::perms::owner_all).string();
  testing::ChildProcess viewer(args({"session-open", "--launch-id", "L-1a", "--program", file}), env());
  ASSERT_TRUE(wait_for_output(viewer, "ready")) << viewer.err_so_far();
  viewer.write_stdin("x\n");
  const testing::ChildResult ended = viewer.wait();
  EXPECT_EQ(ended.exit_code, 3) << ended.err;  // the session's own exit code
  EXPECT_NE(testing::TempDir::read(dir_ / "data" / "sessions" / "L-1a.output").find("done"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(record_path()));
}

// The host runs a new program when asked, in place of the session's current one.
TEST_F(HostedSession, RestartRunsTheNewProgram) {
  const std::string file = program(kEchoProgram, std::filesystem::perms::owner_all).string();
  testing::ChildProcess host(args({"session-host", "--launch-id", "L-1a", "--program", file}), env());
  const int first = testing::wait_for_pid_file(dir_ / "program.pid");
  ASSERT_GT(first, 0) << host.err_so_far();
  const uint64_t first_started = testing::process_started(first);
  std::filesystem::remove(dir_ / "program.pid");
  HostChannelSettings settings;
  settings.socket_base = sockets_.path();
  EXPECT_EQ(probe_host_restart(dir_ / "data", "L-1a", settings), RestartProbe::restartable);
  auto restarted = ask_host_restart(dir_ / "data", "L-1a", file, settings);
  ASSERT_TRUE(restarted.ok()) << restarted.message();
  EXPECT_EQ(*restarted, RestartAnswer::accepted);
  const int second = testing::wait_for_pid_file(dir_ / "program.pid");
  EXPECT_GT(second, 0);
  EXPECT_NE(second, first);
  const uint64_t second_started = testing::process_started(second);
  testing::wait_until_ended(first, first_started);
  auto refused = ask_host_restart(dir_ / "data", "L-1a", (dir_ / "missing").string(), settings);
  ASSERT_TRUE(refused.ok());
  EXPECT_EQ(*refused, RestartAnswer::refused);
  auto ended = wait_session_end(dir_ / "data", "L-1a", settings);
  ASSERT_TRUE(ended.ok()) << ended.message();
  host.wait();
  testing::wait_until_ended(second, second_started);
}

// Only processes of the host's own user may talk to it: a peer of another user, let through the
// folder here on purpose, is closed on without an answer.
TEST_F(HostedSession, AnotherUsersPeerGetsNoAnswer) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing user needs root";
  const std::string file = program(kEchoProgram, std::filesystem::perms::owner_all).string();
  testing::ChildProcess host(args({"session-host", "--launch-id", "L-1a", "--program", file}), env());
  ASSERT_GT(testing::wait_for_pid_file(dir_ / "program.pid"), 0) << host.err_so_far();
  HostChannelSettings settings;
  settings.socket_base = sockets_.path();
  const std::string socket = host_socket_path(settings, (dir_ / "data").string(), "L-1a").string();
  ::chmod(sockets_.path().c_str(), 0755);
  ::chmod(host_socket_folder(settings).c_str(), 0755);
  ::chmod(socket.c_str(), 0777);
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(testing::kNobodyUser) != 0 || ::setuid(testing::kNobodyUser) != 0) ::_exit(3);
    auto connected = platform::connect_local(socket);
    if (!connected.ok()) ::_exit(4);
    // A connection closed before the hello is sent is no answer either.
    if (!send_host_frame(connected->get(), HostFrame::hello, R"({"protocol":1,"launch_id":"L-1a"})").ok()) ::_exit(0);
    auto frame = read_host_frame(connected->get());
    ::_exit(frame.ok() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);  // the connection ended without a frame
  ::chmod(host_socket_folder(settings).c_str(), 0700);
  EXPECT_TRUE(wait_session_end(dir_ / "data", "L-1a", settings).ok());
}

TEST_F(HostedSession, RefusesWhatItCannotRun) {
  const std::string runnable = program(kEchoProgram, std::filesystem::perms::owner_all).string();
  const std::string not_executable = dir_.write("plain", kEchoProgram).string();
  std::filesystem::create_directory(dir_ / "folder");
  struct Case {
    std::string launch_id;
    std::string program;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"", runnable, session_open_message::kBadLaunchId},
      {"a b", runnable, session_open_message::kBadLaunchId},
      {"../x", runnable, session_open_message::kBadLaunchId},
      {std::string(65, 'a'), runnable, session_open_message::kBadLaunchId},
      {"L1", "program", session_open_message::kProgramNotAbsolute},
      {"L1", (dir_ / "missing").string(), session_open_message::kProgramNotFile},
      {"L1", (dir_ / "folder").string(), session_open_message::kProgramNotFile},
      {"L1", not_executable, host_start_message::kStopped},
  };
  for (const Case& c : cases) {
    auto r = tool({"session-open", "--launch-id", c.launch_id, "--program", c.program});
    EXPECT_EQ(r.exit_code, 1) << c.launch_id << " " << c.program;
    EXPECT_EQ(r.err, std::string(c.message) + "\n") << c.launch_id << " " << c.program;
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ / "program.pid"));
}

TEST_F(HostedSession, EndRefusalsAndChannelErrors) {
  // An id that cannot name a launch is no launch at all; a well-formed one that no session here
  // holds is no open session.
  EXPECT_EQ(refusal(R"({"operation":"session_end","launch_id":")" + std::string(65, 'a') + R"("})"),
            std::string(session_end_message::kNoLaunch) + "\n");
  EXPECT_EQ(refusal(R"({"operation":"session_end","launch_id":"L-1a"})"),
            std::string(host_channel_message::kNoSession) + "\n");
  EXPECT_EQ(refusal(R"({"operation":"session_end","launch_id":"L-1a","target":"-oProxyCommand=x"})"),
            "Name the other machine as ssh knows it: letters, digits, dots, hyphens, @ and : only.\n");

  // A launch whose person wrote a minute ago is not ended, and the refusal is logged.
  const std::string line = R"({"type":"user","message":{"content":"hi"},"timestamp":")" +
                           *format_unix_time(std::time(nullptr) - 60) + R"("})";
  const std::string transcript = dir_.write("transcript.jsonl", line + "\n").string();
  std::filesystem::create_directories(dir_ / "data" / "launches");
  const std::string launch = R"({"launch_id":"L-1a","transcript":)" +
                             json::write_value(json::Value::string(transcript)) + "}";
  dir_.write("data/launches/L-1a.json", launch);
  std::filesystem::permissions(dir_ / "data" / "launches" / "L-1a.json", std::filesystem::perms::owner_read |
                                                                           std::filesystem::perms::owner_write);
  EXPECT_EQ(refusal(R"({"operation":"session_end","launch_id":"L-1a"})"),
            std::string(session_end_message::kPersonRecent) + "\n");
  EXPECT_NE(log().find(R"("reason":"person_recent")"), std::string::npos) << log();
  EXPECT_NE(log().find("session_end_refused"), std::string::npos);
  std::filesystem::remove(dir_ / "data" / "launches" / "L-1a.json");

  // A socket folder others may enter is not used.
  const std::filesystem::path folder = sockets_ / ("lanternwick-" + std::to_string(::geteuid()));
  std::filesystem::create_directories(folder);
  ::chmod(folder.c_str(), 0750);
  EXPECT_EQ(refusal(R"({"operation":"session_end","launch_id":"L-1a"})"),
            std::string(host_channel_message::kFolderNotOwn) + "\n");
}

}  // namespace
}  // namespace lanternwick
