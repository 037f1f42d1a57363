// Provider sign-ins through `lanternwick serve`, with the stand-in provider programs of
// tests/support/programs first on the service's PATH: the headless road from the start to the
// saved account, what the service does when the program goes its own way, the terminal road under
// tmux, and the login shell's PATH captured at start.
#include <chrono>
#include <fstream>
#include <thread>

#include "base/json/json_writer.h"
#include "tests/cli/tool_fixture.h"
#include "tests/support/build_paths.h"

namespace lanternwick::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class Logins : public Tool {
 protected:
  void SetUp() override {
    extra_env_ = {{"CLAUDE_CONFIG_DIR", ""},
                  {"CODEX_HOME", ""},
                  {"PATH", std::string(testing::kStandInsDir) + ":/usr/bin:/bin"},
                  {"SHELL", "/bin/sh"}};
    ASSERT_EQ(tool({"vault", "use", "file"}).exit_code, 0);
  }
  void mode(const std::string& word) {
    std::ofstream(fs::path(data()) / "stand-in-mode", std::ios::trunc) << word << "\n";
  }
  static std::string text(const json::Value* v) { return v && v->is_string() ? v->as_string() : ""; }
  static std::string with_id(const std::string& operation, const std::string& id) {
    return R"({"operation":")" + operation + R"(","login_id":")" + id + R"("})";
  }
  std::string begin(bool headless) {
    json::Value begun = op(std::string(R"({"operation":"begin_login","provider":"claude","label":"Work","pool":"default","headless":)") +
                           (headless ? "true" : "false") + "}");
    return text(begun.find("login_id"));
  }
  fs::path folder_of(const std::string& id) const { return fs::path(data()) / "logins" / id; }
  // Polls `ready` every 20 ms; false when `owner` ended without it.
  template <class F>
  bool eventually(ChildProcess& owner, F ready) {
    while (!ready()) {
      if (owner.wait(0ms)) return ready();
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
  json::Value status_of(const std::string& id) { return op(with_id("login_status", id)); }
  // What a command line the tool printed answers when pasted into bash: from the tool's path on
  // that line to the line's end, run from the root folder with the tool not on the shell's path.
  ChildResult pasted(const std::string& printed, const std::string& input = "") {
    const size_t start = printed.find(testing::kToolPath);
    if (start == std::string::npos) return ChildResult{.exit_code = -1, .err = "no command line in: " + printed};
    const std::string line = printed.substr(start, printed.find('\n', start) - start);
    return run_child({"/bin/bash", "-c", "cd / && " + line}, env(), input);
  }
  // The line of `text` that holds `part`, whole.
  static std::string line_with(const std::string& text, const std::string& part) {
    const size_t at = text.find(part);
    if (at == std::string::npos) return "";
    const size_t start = text.rfind('\n', at);
    const size_t from = start == std::string::npos ? 0 : start + 1;
    return text.substr(from, text.find('\n', at) - from);
  }
  // The "login_path" entries of the event log.
  std::vector<json::Value> login_path_events() {
    std::vector<json::Value> found;
    std::istringstream lines(log());
    for (std::string line; std::getline(lines, line);) {
      auto entry = json::read_strict(line);
      if (entry.ok() && text(entry->find("event")) == "login_path") found.push_back(*entry);
    }
    return found;
  }
};

TEST_F(Logins, HeadlessSignInFromStartToSavedAccount) {
  EXPECT_EQ(json::write_value(op(R"(["pending_logins"])")), R"({"logins":[]})");
  EXPECT_EQ(refusal(with_id("login_status", "x")), "Start the desktop app or 'lanternwick serve' before login or launch.\n");
  auto owner = serve();

  json::Value begun = op(R"({"operation":"begin_login","provider":"claude","label":"Work","pool":"default","headless":true})");
  const std::string id = text(begun.find("login_id"));
  ASSERT_EQ(id.size(), 36u);
  EXPECT_EQ(text(begun.find("message")), "Open the sign-in URL from the status, then give Lanternwick the code the page shows.");
  EXPECT_EQ(fs::status(folder_of(id)).permissions() & fs::perms::all, fs::perms::owner_all);

  std::string address;
  ASSERT_TRUE(eventually(*owner, [&] { return !(address = text(status_of(id).find("manual_url"))).empty(); }));
  EXPECT_EQ(address.rfind("https://claude.ai/oauth/authorize?", 0), 0u);
  json::Value listed = op(R"(["pending_logins"])");
  EXPECT_EQ(text(listed.find("logins")->items().at(0).find("state")), "pending");

  EXPECT_EQ(json::write_value(op(R"({"operation":"submit_login_code","login_id":")" + id + R"(","code":"code-1"})")),
            R"({"submitted":true})");
  ASSERT_TRUE(eventually(*owner, [&] { return text(status_of(id).find("state")) == "complete"; }));

  json::Value saved = op(with_id("finish_login", id));
  EXPECT_EQ(text(saved.find("label")), "Work");
  EXPECT_EQ(text(saved.find("login_cleanup")), "done");
  EXPECT_EQ(json::write_value(*saved.find("signed_in_again")), "false");
  EXPECT_FALSE(fs::exists(folder_of(id)));
  EXPECT_NE(json::write_value(op(R"(["snapshot"])")).find(text(saved.find("id"))), std::string::npos);
  EXPECT_EQ(text(status_of(id).find("state")), "complete");
  // The code went to the program's input only: it is nowhere in the event log.
  EXPECT_EQ(log().find("code-1"), std::string::npos);
}

// The tool's words for a sign-in without Terminal: each says what to run next, the address is
// printed whole (the generic layout would hide its long token), and the code comes on standard
// input. Each command line printed is pasted into bash where the tool is not on PATH: it names
// the tool by its path, and the data folder off the default one.
TEST_F(Logins, ToolWordsTakeASignInWithoutTerminalToItsAccount) {
  auto owner = serve();
  const ChildResult begun = tool({"login", "begin", "--provider", "claude", "--label", "Work", "--headless"});
  ASSERT_EQ(begun.exit_code, 0) << begun.err;
  const std::string login = std::string(testing::kToolPath) + " --data-dir " + data() + " login ";
  const std::string next = "Next: " + login + "status ";
  ASSERT_NE(begun.out.find(next), std::string::npos) << begun.out;
  const std::string id = begun.out.substr(begun.out.find(next) + next.size(), 36);
  ASSERT_TRUE(fs::exists(folder_of(id))) << begun.out;

  std::string status;
  ASSERT_TRUE(eventually(*owner, [&] {
    return (status = pasted(begun.out).out).find("manual_url") != std::string::npos;
  }));
  EXPECT_EQ(status,
            "state: pending\nmanual_url: https://claude.ai/oauth/authorize?z-6sfE5gEoMRVZClSZIbnPimdMU9QhqbR3czoT9q6hiFY\n"
            "Open this address in a browser, sign in, then give Lanternwick the code the page shows: " + login +
                "code " + id + "\n");

  // Only the first line is the code: with the second it would not pass as one. Standard input is
  // no terminal here, so nothing asks for it.
  const ChildResult given = pasted(status, "code-9\nnot read\n");
  ASSERT_EQ(given.exit_code, 0) << given.err;
  EXPECT_EQ(given.out, "The sign-in has the code. Follow it: " + login + "status " + id + "\n");
  EXPECT_EQ(given.err, "");
  ASSERT_TRUE(eventually(*owner, [&] { return (status = pasted(given.out).out).find("state: complete") == 0; }));
  EXPECT_EQ(status, "state: complete\nSave the account: " + login + "finish " + id + "\n");
  const ChildResult finished = pasted(status.substr(status.find('\n') + 1));
  ASSERT_EQ(finished.exit_code, 0) << finished.err;
  EXPECT_EQ(finished.out.rfind("Added Work (claude, oauth) to the group default; its id is ", 0), 0u) << finished.out;
  EXPECT_FALSE(fs::exists(folder_of(id)));

  const std::string second = begin(true);
  EXPECT_EQ(tool({"login", "cancel", second}).out, "Cancelled the sign-in " + second + ".\n");
  const ChildResult gone = tool({"login", "status", second});
  EXPECT_EQ(gone.exit_code, 1);
  EXPECT_EQ(gone.err, "Sign-in not found. Start again.\n");
  EXPECT_EQ(tool({"login", "code", second}, "c\n").err, "Sign-in not found. Start again.\n");
}

// A program that ends without signing in: the status shows its own error line, with the code it
// was given and the token it named hidden, and the line to cancel works pasted.
TEST_F(Logins, AnEndedSignInShowsTheProgramsErrorLineWithoutItsSecrets) {
  auto owner = serve();
  mode("wrong-code");
  const std::string id = begin(true);
  ASSERT_TRUE(eventually(*owner, [&] { return status_of(id).find("manual_url") != nullptr; }));
  const std::string code = "k3P9xQ2mZr7LwT5vB8nC1dF4gH6jK0sA#Yt7Rq2Wm5Np8Lx3Vz6Bc9Df1Gh4Jk";
  ASSERT_EQ(tool({"login", "code", id}, code + "\n").exit_code, 0);
  ASSERT_TRUE(eventually(*owner, [&] { return text(status_of(id).find("state")) == "ended"; }));
  ASSERT_NE(TempDir::read(folder_of(id) / "login.log").find("sk-ant-oat01-" + code), std::string::npos);

  const ChildResult status = tool({"login", "status", id});
  const std::string cancel = std::string(testing::kToolPath) + " --data-dir " + data() + " login cancel " + id;
  EXPECT_EQ(status.out, "state: ended\nCouldn't log in: code [hidden] of [hidden] wasn't accepted at [hidden]\n"
                        "The sign-in program ended without signing in. Cancel it, then start again: " + cancel + "\n");
  EXPECT_EQ(status.out.find("k3P9xQ2m"), std::string::npos);
  EXPECT_EQ(status.out.find("sk-ant"), std::string::npos);
  EXPECT_EQ(pasted(line_with(status.out, "login cancel")).out, "Cancelled the sign-in " + id + ".\n");
  EXPECT_FALSE(fs::exists(folder_of(id)));
}

// The onboarding hands out "login begin --provider claude" without a name: the provider's own
// name for the account applies then.
TEST_F(Logins, TheToolBeginsASignInWithoutALabel) {
  auto owner = serve();
  const json::Value begun = answer(tool({"--json", "login", "begin", "--provider", "claude", "--headless"}));
  const std::string id = text(begun.find("login_id"));
  ASSERT_EQ(id.size(), 36u) << json::write_value(begun);
  EXPECT_NE(TempDir::read(folder_of(id) / ".login.json").find(R"("label":"")"), std::string::npos);
  answer(tool({"op", with_id("cancel_login", id)}));
  owner->signal(SIGTERM);
  owner->wait();
}

TEST_F(Logins, ProgramsThatGoTheirOwnWayNeitherStallNorEndTheService) {
  auto owner = serve();

  // An address on another host is never offered.
  mode("foreign");
  const std::string foreign = begin(true);
  ASSERT_TRUE(eventually(*owner, [&] { return fs::exists(folder_of(foreign) / ".browser-urls"); }));
  json::Value status = status_of(foreign);
  EXPECT_EQ(text(status.find("state")), "pending");
  EXPECT_EQ(status.find("manual_url"), nullptr);
  EXPECT_TRUE(op(with_id("cancel_login", foreign)).is_null());

  // A program that gave up its input: the code is refused and the service carries on.
  mode("close-input");
  const std::string closed = begin(true);
  ASSERT_TRUE(eventually(*owner, [&] { return fs::exists(folder_of(closed) / ".browser-urls"); }));
  EXPECT_EQ(refusal(R"({"operation":"submit_login_code","login_id":")" + closed + R"(","code":"code-1"})"),
            "This sign-in is not waiting for a code. Start it again.\n");
  EXPECT_FALSE(owner->wait(0ms)) << "the service ended";
  EXPECT_TRUE(op(R"(["status"])").is_object());

  // A program that ignores SIGTERM gets it first, and time to note it before the SIGKILL comes;
  // the cancel answers only once the program is gone.
  mode("ignore-term");
  const std::string stubborn = begin(true);
  const int program = wait_for_pid_file(fs::path(data()) / "stand-in-pid");
  ASSERT_GT(program, 0);
  const uint64_t program_started = process_started(program);
  EXPECT_TRUE(op(with_id("cancel_login", stubborn)).is_null());
  EXPECT_EQ(TempDir::read(fs::path(data()) / "stand-in-signals"), "TERM\n") << "killed before the grace ran out";
  wait_until_ended(program, program_started);  // the program ends with its cancel
  EXPECT_FALSE(fs::exists(folder_of(stubborn)));
  EXPECT_EQ(refusal(with_id("login_status", stubborn)), "Sign-in not found. Start again.\n");
  EXPECT_TRUE(op(with_id("cancel_login", closed)).is_null());
  EXPECT_EQ(json::write_value(op(R"(["pending_logins"])")), R"({"logins":[]})");
}

// The terminal is tmux on a server of the test's own, so the test can type into the window.
class TerminalLogins : public Logins {
 protected:
  void SetUp() override {
    Logins::SetUp();
    server_ = "lw-" + dir_.path().filename().string();
    extra_env_["LANTERNWICK_TERMINAL"] = "tmux -L " + server_ + " new-session -d";
    extra_env_["TMUX"] = "";
  }
  void TearDown() override { run_child({"/usr/bin/tmux", "-L", server_, "kill-server"}, {}); }
  std::string pane() { return run_child({"/usr/bin/tmux", "-L", server_, "capture-pane", "-p"}, {}).out; }
  std::string server_;
};

TEST_F(TerminalLogins, SignInInATerminalIsFinishedAndOneIsCancelled) {
  auto owner = serve();
  json::Value begun = op(R"({"operation":"begin_login","provider":"claude","label":"Work","pool":"default"})");
  const std::string id = text(begun.find("login_id"));
  EXPECT_EQ(text(begun.find("message")), "Finish official sign-in in Terminal, then finish sign-in in Lanternwick.");
  ASSERT_TRUE(eventually(*owner, [&] { return pane().find("Paste code here") != std::string::npos; })) << pane();
  EXPECT_EQ(status_of(id).find("manual_url"), nullptr);
  EXPECT_EQ(refusal(R"({"operation":"submit_login_code","login_id":")" + id + R"(","code":"c"})"),
            "This sign-in is not waiting for a code. Start it again.\n");
  run_child({"/usr/bin/tmux", "-L", server_, "send-keys", "code-7", "Enter"}, {});
  ASSERT_TRUE(eventually(*owner, [&] { return text(status_of(id).find("state")) == "complete"; }));
  json::Value saved = op(with_id("finish_login", id));
  EXPECT_EQ(text(saved.find("login_cleanup")), "done");
  EXPECT_FALSE(fs::exists(folder_of(id)));

  mode("hang");
  const std::string hanging = text(op(R"({"operation":"begin_login","provider":"claude","label":"","pool":"default"})")
                                       .find("login_id"));
  ASSERT_TRUE(eventually(*owner, [&] { return fs::exists(folder_of(hanging) / ".session-pid"); }));
  EXPECT_EQ(text(status_of(hanging).find("state")), "pending");
  EXPECT_TRUE(op(with_id("cancel_login", hanging)).is_null());
  EXPECT_FALSE(fs::exists(folder_of(hanging)));
}

// At a terminal, `login code` says what to paste before it waits for it.
TEST_F(TerminalLogins, TheCodeIsAskedForAtATerminal) {
  auto owner = serve();
  const std::string id = begin(true);
  ASSERT_TRUE(eventually(*owner, [&] { return status_of(id).find("manual_url") != nullptr; }));
  const std::string line = std::string(testing::kToolPath) + " --data-dir " + data() + " login code " + id + "; sleep 60";
  run_child({"/usr/bin/tmux", "-L", server_, "new-session", "-d", line}, env());
  ASSERT_TRUE(eventually(*owner, [&] {
    return pane().find("Paste the code the sign-in page shows, then press Enter:") != std::string::npos;
  })) << pane();
  run_child({"/usr/bin/tmux", "-L", server_, "send-keys", "code-5", "Enter"}, {});
  ASSERT_TRUE(eventually(*owner, [&] {
    return pane().find("The sign-in has the code.") != std::string::npos;
  })) << pane();
  EXPECT_TRUE(eventually(*owner, [&] { return text(status_of(id).find("state")) == "complete"; }));
}

// Codex asked for without a terminal keeps its refusal, and the tool names what signs Codex in;
// both lines work pasted: the sign-in in a terminal window to its saved account, and the capture
// of Codex's own sign-in.
TEST_F(TerminalLogins, CodexWithoutATerminalIsToldWhatSignsItIn) {
  auto owner = serve();
  const ChildResult refused = tool({"login", "begin", "--provider", "codex", "--headless", "--label", "My Codex"});
  EXPECT_EQ(refused.exit_code, 1);
  const std::string lanternwick = std::string(testing::kToolPath) + " --data-dir " + data();
  EXPECT_EQ(refused.err,
            "A sign-in without Terminal is available for Claude on macOS and Linux only.\n"
            "Codex signs in in a terminal window: " + lanternwick +
                " login begin --provider codex --pool default --label 'My Codex'\n"
                "Without a window here, sign in with Codex itself (codex login --device-auth shows a code to enter in "
                "a browser anywhere), then add that sign-in: " + lanternwick +
                " accounts capture --provider codex --pool default --label 'My Codex'\n");
  EXPECT_EQ(tool({"--json", "login", "begin", "--provider", "codex", "--headless"}).err, "");

  const ChildResult begun = pasted(line_with(refused.err, "login begin"));
  ASSERT_EQ(begun.exit_code, 0) << begun.err;
  EXPECT_EQ(begun.out.rfind("Finish official sign-in in Terminal, then finish sign-in in Lanternwick. Next: ", 0), 0u)
      << begun.out;
  ASSERT_TRUE(eventually(*owner, [&] {
    return pane().find("Sign in at https://auth.openai.com/") != std::string::npos;
  })) << pane();
  run_child({"/usr/bin/tmux", "-L", server_, "send-keys", "code-c", "Enter"}, {});
  const std::string finish = begun.out.substr(begun.out.find("Next: ") + 6);
  ChildResult finished;
  ASSERT_TRUE(eventually(*owner, [&] { return (finished = pasted(finish)).exit_code == 0; })) << finished.err;
  EXPECT_EQ(finished.out.rfind("Added My Codex (codex, oauth) to the group default; its id is ", 0), 0u) << finished.out;

  // What `codex login` leaves in Codex's home, for another person of the same workspace.
  fs::create_directories(fs::path(env()["HOME"]) / ".codex");
  std::ofstream(fs::path(env()["HOME"]) / ".codex" / "auth.json")
      << R"({"OPENAI_API_KEY":null,"tokens":{"access_token":"codex-access-d","account_id":"acct-d",)"
      << R"("id_token":"x.eyJlbWFpbCI6ImRAZXhhbXBsZS5jb20ifQ.y","refresh_token":"codex-refresh-d"}})";
  const ChildResult captured = pasted(line_with(refused.err, "accounts capture"));
  ASSERT_EQ(captured.exit_code, 0) << captured.err;
  EXPECT_EQ(captured.out.rfind("Added My Codex (codex, oauth) to the group default; its id is ", 0), 0u) << captured.out;
}

class LoginPath : public Logins {
 protected:
  // A stand-in login shell: prints what a person's start-up files might, then runs `tail`.
  void shell(const std::string& tail) {
    const fs::path script = dir_.write("login-shell", "#!/bin/sh\necho 'Welcome back'\n" + tail + "\n");
    fs::permissions(script, fs::perms::owner_all);
    extra_env_["SHELL"] = script.string();
  }
};

TEST_F(LoginPath, FakeLoginShellGivesItsFolders) {
  shell("echo '__LW_PATH__=/opt/one/bin::relative/bin:/opt/two/bin'");
  auto owner = serve();
  ASSERT_TRUE(eventually(*owner, [&] { return !login_path_events().empty(); })) << log();
  const json::Value event = login_path_events().front();
  EXPECT_EQ(text(event.find("source")), "shell");
  EXPECT_EQ(json::write_value(*event.find("dirs")), "2");
}

TEST_F(LoginPath, HangingLoginShellFallsBackWithoutHoldingTheServiceUp) {
  shell("sleep 600");
  auto owner = serve();
  EXPECT_TRUE(op(R"(["status"])").is_object());
  // The shell sleeps for ten minutes: only its kill at the 2 s limit ends the capture in time.
  ASSERT_TRUE(eventually(*owner, [&] { return !login_path_events().empty(); })) << log();
  const json::Value event = login_path_events().front();
  EXPECT_EQ(text(event.find("source")), "fallback");
  EXPECT_EQ(json::write_value(*event.find("dirs")), "0");
}

}  // namespace
}  // namespace lanternwick::testing
