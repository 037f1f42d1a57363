// Sessions hosted on another machine, over a loopback sshd: the other machine is this one again with
// a data folder of its own, its running service and the real tool, found here through the seat
// journal. Its sessions are ended through its own service, a protected one is refused with its own
// sentence, and a viewer here attaches to a session hosted there.
#include <filesystem>
#include <thread>

#include "base/json/json_reader.h"
#include "core/remote/seat_journal.h"
#include "runtime/control/control_file.h"
#include "runtime/sessions/session_end.h"
#include "tests/cli/tool_fixture.h"
#include "tests/support/build_paths.h"
#include "tests/support/sshd_fixture.h"

namespace lanternwick::testing {
namespace {

namespace fs = std::filesystem;

class RemoteSessions : public Tool {
 protected:
  void SetUp() override {
    if (!kProgramHasTestHooks) GTEST_SKIP() << kHostsSessions;
    if (!SshdFixture::available()) GTEST_SKIP() << "no ssh client and server here";
    sshd_ = std::make_unique<SshdFixture>();
    const std::map<std::string, std::string> shared = {
        {"LANTERNWICK_SESSION_SOCKET_BASE", sockets_.path().string()}, {"LANTERNWICK_SESSION_ANSWER_SECONDS", "5"}};
    extra_env_ = shared;
    extra_env_["PATH"] = sshd_->path_env();
    std::map<std::string, std::string> remote_env = shared;
    remote_env["LANTERNWICK_LOG_DIR"] = (dir_ / "there-log").string();
    const std::string program = sshd_->remote_program("lw-there", kToolPath, remote_env).string();
    fs::create_directories(there());
    ASSERT_EQ(tool({"vault", "use", "file"}).exit_code, 0);
    ASSERT_EQ(run_child(at_there({"vault", "use", "file"}), env()).exit_code, 0);
    Seat seat;
    seat.at = 1'700'000'000;
    seat.event = "granted";
    seat.account = "a1";
    seat.machine = sshd_->machine();
    seat.pool = "p";
    seat.program = program;
    seat.data_dir = there().string();
    append_seat_record(data(), seat);
    owner_ = std::make_unique<ChildProcess>(at_there({"serve"}), env());
    while (find_control_owner(there().string()).kind != OwnerLookup::Kind::found) {
      ASSERT_FALSE(owner_->wait(std::chrono::milliseconds(0))) << owner_->err_so_far();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(find_control_owner(there().string()).kind, OwnerLookup::Kind::found) << owner_->err_so_far();
  }
  void TearDown() override {
    if (owner_) {
      owner_->signal(SIGTERM);
      owner_->wait();
    }
  }
  fs::path there() const { return dir_ / "there"; }
  std::vector<std::string> at_there(std::vector<std::string> rest) const {
    rest.insert(rest.begin(), {kToolPath, "--data-dir", there().string()});
    return rest;
  }
  // A session host there for `launch`, its program `text`; once its program wrote its pid.
  std::unique_ptr<ChildProcess> host(const std::string& launch, const std::string& text) {
    const fs::path file = dir_.write(launch + ".sh", text);
    fs::permissions(file, fs::perms::owner_all);
    auto child = std::make_unique<ChildProcess>(
        at_there({"session-host", "--launch-id", launch, "--program", file.string()}), env());
    EXPECT_GT(wait_for_pid_file(dir_ / (launch + ".pid")), 0) << child->err_so_far();
    return child;
  }
  std::string end_there(const std::string& launch) const {
    return R"({"operation":"session_end","launch_id":")" + launch + R"(","target":"peer"})";
  }

  std::unique_ptr<SshdFixture> sshd_;
  std::unique_ptr<ChildProcess> owner_;
};

// Writes its pid (whole, by a rename) beside itself, then waits for a line.
std::string program_text(const std::string& launch, const std::string& then) {
  return "#!/bin/sh\nd=$(dirname \"$0\")\necho $$ > \"$d/" + launch + ".pid.tmp\" && mv \"$d/" + launch +
         ".pid.tmp\" \"$d/" + launch + ".pid\"\necho ready\n" + then;
}

TEST_F(RemoteSessions, AnEndThereEndsItsHostedSessionAndAProtectedOneIsRefusedThere) {
  auto hosted = host("L-1a", program_text("L-1a", "while read line; do echo \"got $line\"; done\n"));
  const json::Value ended = op(end_there("L-1a"));
  ASSERT_TRUE(ended.is_object());
  EXPECT_EQ(ended.find("launch_id")->as_string(), "L-1a");
  EXPECT_EQ(ended.find("reason")->as_string(), "ended");
  hosted->wait();
  EXPECT_FALSE(fs::exists(there() / "sessions" / "L-1a.json"));

  // A session in a folder that the maker's platform supervises there: that machine refuses.
  fs::create_directories(there() / "launches");
  dir_.write("there/launches/L-2b.json", R"({"launch_id":"L-2b","working_directory":"/srv/@orvane/desktop/ceo"})");
  fs::permissions(there() / "launches" / "L-2b.json", fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(refusal(end_there("L-2b")), std::string(session_end_message::kProtected) + "\n");
}

TEST_F(RemoteSessions, AViewerHereAttachesToTheSessionHostedThere) {
  auto hosted = host("L-3c", program_text("L-3c", "read line\necho \"got $line\"\nexit 3\n"));
  ChildProcess viewer({kToolPath, "--data-dir", data(), "attach", "L-3c", "--target", "peer"}, env());
  while (viewer.out_so_far().find("ready") == std::string::npos) {
    ASSERT_FALSE(viewer.wait(std::chrono::milliseconds(0))) << viewer.err_so_far();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_NE(viewer.out_so_far().find("ready"), std::string::npos) << viewer.err_so_far();
  viewer.write_stdin("hello\n");
  const ChildResult done = viewer.wait();
  EXPECT_EQ(done.exit_code, 3) << done.err;  // the session's own exit code, through ssh
  EXPECT_NE(done.out.find("got hello"), std::string::npos) << done.out;
  hosted->wait();

  // No session of that id there: that machine's tool says so.
  const ChildResult none = tool({"attach", "L-9z", "--target", "peer"});
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_NE(none.err.find("No session with this launch id is open here."), std::string::npos) << none.err;
}

}  // namespace
}  // namespace lanternwick::testing
