#include "core/remote/remote_dispatch.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "core/programs/remote_repository.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

void write_file(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// git run directly (no shell between), so folder names with quotes stay whole.
bool git(const fs::path& home, const fs::path& folder, std::vector<std::string> args) {
  args.insert(args.begin(), {"git", "-C", folder.string()});
  std::vector<std::string> argv{"/usr/bin/env", "HOME=" + home.string(), "GIT_CONFIG_NOSYSTEM=1",
                                "GIT_AUTHOR_NAME=t", "GIT_AUTHOR_EMAIL=t@example.com", "GIT_COMMITTER_NAME=t",
                                "GIT_COMMITTER_EMAIL=t@example.com"};
  argv.insert(argv.end(), args.begin(), args.end());
  return testing::run_child(argv, {}).exit_code == 0;
}

std::string field(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m == nullptr ? "<absent>" : m->is_string() ? m->as_string() : json::write_value(*m);
}

// The other machine as a home folder of this one: each command runs as ssh would hand it to the
// login shell there, a non-zero end being a failed command.
SshRunner local_machine(const fs::path& home, std::vector<std::string>* calls = nullptr,
                        std::map<std::string, std::string> env = {}) {
  env.insert({{"HOME", home.string()},
              {"GIT_CONFIG_NOSYSTEM", "1"},
              {"GIT_AUTHOR_NAME", "t"},
              {"GIT_AUTHOR_EMAIL", "t@example.com"},
              {"GIT_COMMITTER_NAME", "t"},
              {"GIT_COMMITTER_EMAIL", "t@example.com"}});
  return [calls, env](const std::vector<std::string>& args,
                      const std::optional<std::string>& input) -> Result<std::string> {
    if (calls != nullptr) calls->push_back(args.at(2));
    const testing::ChildResult r = testing::run_child({"/bin/sh", "-c", args.at(2)}, env, input.value_or(""));
    if (r.exit_code != 0) return Error{r.err.empty() ? "ssh failed" : r.err, "ssh_failed"};
    return r.out;
  };
}

// The other machine's tool: its project list names the repository's folder; a launch writes the
// agent's result file, or, when "refuse" lies beside the tool, answers that file's sentence.
void write_tool(const fs::path& program, const std::string& remote, const fs::path& folder) {
  const fs::path dir = program.parent_path();
  write_file(dir / "projects.json", json::write_value(json::Value::object({{"projects", json::Value::array({
      json::Value::object({{"roots", json::Value::array({json::Value::object({
          {"folder", json::Value::string(folder.string())}, {"remote", json::Value::string(remote)}})})}})})}})));
  write_file(program,
             "#!/bin/sh\n"
             "here=$(dirname \"$0\")\n"
             "case \"$*\" in\n"
             "  '--json project list') cat \"$here/projects.json\" ;;\n"
             "  '--json capacity') echo '{\"board_share\":2}' ;;\n"
             "  '--json accounts list') exit 1 ;;\n"
             "  'project suggest'*) : ;;\n"
             "  launch*)\n"
             "    echo \"$*\" >\"$here/launch-words\"\n"
             "    if [ -f \"$here/refuse\" ]; then cat \"$here/refuse\"; exit 1; fi\n"
             "    head -n 1 \"$ORVANE_DISPATCH_PROMPT_FILE\" >/dev/null\n"
             "    printf 'orvane-dispatch/1 result workflow=%s launch=%s\\noutcome=answered\\n\\nDone.\\n' "
             "\"$ORVANE_DISPATCH_WORKFLOW\" \"$ORVANE_DISPATCH_LAUNCH\" >\"$ORVANE_DISPATCH_RESULT\" ;;\n"
             "  *) exit 2 ;;\n"
             "esac\n");
  fs::permissions(program, fs::perms::owner_all);
}

RemoteDispatchRequest request_for(const std::string& remote, const std::string& launch_id) {
  RemoteDispatchRequest r;
  r.dispatch_id = "board-7";
  r.launch_id = launch_id;
  r.remote = remote;
  r.workflow_id = "wf_1";
  r.handoff_id = "handoff:0123456789abcdef";
  r.request_id = "11111111-2222-4333-8444-555555555555";
  r.timeout_seconds = 600;
  r.request = json::Value::object({{"goal", json::Value::string("it's done")}});
  return r;
}

json::Value wait_until_ended(const std::string& machine, const std::string& launch_id, const SshRunner& runner) {
  json::Value status;
  for (;;) {
    status = remote_dispatch_result(machine, launch_id, runner);
    const std::string state = field(status, "state");
    if (state != "running" && state != "queued") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return status;
}

struct Machine {
  TempDir temp;
  fs::path home = temp.path() / "home";
  fs::path folder = home / "it's here" / "repo";
  fs::path program = home / "tool" / "lanternwick";
  std::string remote;

  Machine() {
    const fs::path origin = home / "it's here" / "origin.git";
    fs::create_directories(origin);
    EXPECT_TRUE(git(home, origin, {"init", "-q", "--bare", "-b", "main"}));
    remote = "file://" + origin.string();
    const fs::path seed = home / "seed";
    fs::create_directories(seed);
    EXPECT_TRUE(git(home, seed, {"init", "-q", "-b", "main"}));
    EXPECT_TRUE(git(home, seed, {"commit", "-q", "--allow-empty", "-m", "first"}));
    EXPECT_TRUE(git(home, seed, {"push", "-q", remote, "main"}));
    EXPECT_TRUE(git(home, home, {"clone", "-q", remote, folder.string()}));
    write_tool(program, remote, folder);
  }
  RemoteTool tool() const { return RemoteTool{program.string(), std::nullopt}; }
};

TEST(RemoteDispatch, RunsThereAndReportsItsResultThenRemovesTheCleanWorktree) {
  Machine m;
  const SshRunner runner = local_machine(m.home);
  const std::string id = "5d0c1c7e-3a51-4b8e-9d0f-0a1b2c3d4e5f";
  Result<json::Value> out = dispatch_to_machine("peer", m.tool(), request_for(m.remote, id), runner);
  ASSERT_TRUE(out.ok()) << out.message();
  EXPECT_EQ(field(*out, "state"), "started");
  EXPECT_EQ(field(*out, "repository"), m.folder.string());
  EXPECT_EQ(field(*out, "worktree"), "~/DATA/_worktrees/dispatch-" + id);

  const fs::path dir = m.home / ".orvane-dispatch" / id;
  EXPECT_EQ(read_file(dir / "request.json"), "{\n  \"goal\": \"it's done\"\n}");
  EXPECT_EQ(fs::status(dir / "run.sh").permissions() & fs::perms::group_all, fs::perms::none);

  const json::Value status = wait_until_ended("peer", id, runner);
  EXPECT_EQ(field(status, "state"), "exited") << json::write_value(status);
  EXPECT_EQ(field(status, "exit_code"), "0");
  EXPECT_EQ(field(status, "result"),
            "orvane-dispatch/1 result workflow=wf_1 launch=" + id + "\noutcome=answered\n\nDone.\n");
  EXPECT_EQ(field(status, "worktree"), "removed");
  EXPECT_EQ(status.find("refused"), nullptr);
  EXPECT_FALSE(fs::exists(m.home / "DATA" / "_worktrees" / ("dispatch-" + id)));
  const std::string words = read_file(m.program.parent_path() / "launch-words");
  EXPECT_EQ(words.rfind("launch --provider claude --mode managed --working-directory ", 0), 0u) << words;
  EXPECT_NE(words.find(" --headless --by orvane-dispatch -- --permission-mode manual -p Read the file"), std::string::npos) << words;
}

// A public repository's run starts there only once its checkout runs the IP gate's pre-push hook.
TEST(RemoteDispatch, APublicRepositorysRunWaitsForTheGateInTheCheckoutThere) {
  Machine m;
  const SshRunner runner = local_machine(m.home);
  const fs::path hook = m.folder / ".git" / "hooks" / "pre-push";
  struct Step {
    const char* hook;  // nullptr: no hook file
    fs::perms perms;
    const char* phrase;  // nullptr: the run starts
  };
  const Step steps[] = {
      {nullptr, fs::perms::none, "has no pre-push hook"},
      {"#!/bin/sh\nexit 0\n", fs::perms::owner_all, "has a pre-push hook without the kestrelmoor-ip-gate mark"},
      {"#!/bin/sh\n# kestrelmoor-ip-gate\nexit 0\n", fs::perms::owner_read | fs::perms::owner_write,
       "has the IP gate's pre-push hook, but git cannot run it"},
      {"#!/bin/sh\n# kestrelmoor-ip-gate\nexit 0\n", fs::perms::owner_all, nullptr},
  };
  int n = 0;
  for (const Step& step : steps) {
    if (step.hook) {
      write_file(hook, step.hook);
      fs::permissions(hook, step.perms);
    }
    RemoteDispatchRequest request = request_for(m.remote, "gate-" + std::to_string(++n));
    request.ip_gate = true;
    Result<json::Value> out = dispatch_to_machine("peer", m.tool(), request, runner);
    ASSERT_TRUE(out.ok()) << out.message();
    if (!step.phrase) {
      EXPECT_EQ(field(*out, "state"), "started") << json::write_value(*out);
      EXPECT_EQ(field(wait_until_ended("peer", request.launch_id, runner), "state"), "exited");
      continue;
    }
    EXPECT_EQ(field(*out, "reason"), "not_on_target");
    EXPECT_EQ(field(*out, "why"), "ip_gate_missing");
    EXPECT_EQ(field(*out, "detail"), std::string("The checkout there ") + step.phrase +
                                         ", so a push from this public repository's run would not pass the IP gate, so "
                                         "the run does not start there. Install the gate there with ip_gate.py "
                                         "install-hooks.");
    EXPECT_FALSE(fs::exists(m.home / ".orvane-dispatch" / ("gate-" + std::to_string(n))));
  }
}

TEST(RemoteDispatch, GateWordsAndPublicRepositories) {
  EXPECT_EQ(read_gate_answer("noise\n  gate=ok  \ngate=missing\n"), "ok");
  EXPECT_EQ(read_gate_answer("gate=\n"), "");
  EXPECT_EQ(read_gate_answer("gate\n"), std::nullopt);
  EXPECT_EQ(read_gate_answer(""), std::nullopt);

  int listings = 0;
  const PublicRepositoryLister list = [&](const std::string& owner) -> std::optional<std::set<std::string>> {
    ++listings;
    EXPECT_EQ(owner, "kestrelmoor");
    return std::set<std::string>{"kestrelmoor/open-app"};
  };
  struct Case {
    const char* repository;
    bool public_repository;
  };
  const Case cases[] = {
      {"  GitHub.com/Kestrelmoor/Open-App ", true},
      {"github.com/kestrelmoor/private-app", false},
      {"github.com/acme/open-app", false},
      {"gitlab.com/kestrelmoor/open-app", false},
      {"github.com/kestrelmoor/open-app/extra", false},
      {"https://github.com/kestrelmoor/open-app", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_listed_public_repository(c.repository, "github.com", "kestrelmoor", list), c.public_repository)
        << c.repository;
  }
  EXPECT_EQ(listings, 2) << "only the texts that name the organisation's repositories are listed";
  const PublicRepositoryLister unreadable = [](const std::string&) { return std::optional<std::set<std::string>>(); };
  EXPECT_TRUE(is_listed_public_repository("github.com/kestrelmoor/any", "github.com", "kestrelmoor", unreadable));
}

TEST(RemoteDispatch, RefusalBeforeTheAgentStartsCarriesTheOtherMachinesSentence) {
  Machine m;
  const std::string sentence = "This folder belongs to a group. Launch one of the group's accounts.";
  write_file(m.program.parent_path() / "refuse", sentence + "\n");
  const SshRunner runner = local_machine(m.home);
  const std::string id = "refused-1";
  ASSERT_TRUE(dispatch_to_machine("peer", m.tool(), request_for(m.remote, id), runner).ok());
  json::Value status = wait_until_ended("peer", id, runner);
  EXPECT_EQ(field(status, "state"), "exited");
  EXPECT_EQ(field(status, "exit_code"), "1");
  ASSERT_NE(status.find("refused"), nullptr) << json::write_value(status);
  EXPECT_EQ(field(*status.find("refused"), "reason"), "target_refused");
  EXPECT_EQ(field(*status.find("refused"), "detail"), sentence);

  // A log of two lines is the agent's own output, not a refusal.
  write_file(m.home / ".orvane-dispatch" / id / "log", sentence + "\nmore\n");
  status = remote_dispatch_result("peer", id, runner);
  EXPECT_EQ(status.find("refused"), nullptr);
}

// A full-access Claude Code run reaches its launch there whoever runs it, root included: what the
// agent then makes of its flag is its own answer.
TEST(RemoteDispatch, AFullAccessClaudeRunAsRootThereReachesItsLaunch) {
  Machine m;
  const fs::path ids = m.home / "ids";
  const std::string path = ids.string() + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
  write_file(ids / "id", "#!/bin/sh\necho 0\n");
  fs::permissions(ids / "id", fs::perms::owner_all);
  const SshRunner runner = local_machine(m.home, nullptr, {{"PATH", path}});
  RemoteDispatchRequest r = request_for(m.remote, "full-root");
  r.permissions_all = true;
  ASSERT_TRUE(dispatch_to_machine("peer", m.tool(), r, runner).ok());
  const json::Value status = wait_until_ended("peer", r.launch_id, runner);
  EXPECT_EQ(field(status, "state"), "exited") << json::write_value(status);
  EXPECT_TRUE(fs::exists(m.program.parent_path() / "launch-words")) << json::write_value(status);
  EXPECT_EQ(status.find("refused"), nullptr) << json::write_value(status);
}

TEST(RemoteDispatch, ChangedWorktreeIsKeptUntilItsWorkIsPushed) {
  Machine m;
  const SshRunner runner = local_machine(m.home);
  const std::string id = "kept-1";
  ASSERT_TRUE(dispatch_to_machine("peer", m.tool(), request_for(m.remote, id), runner).ok());
  const fs::path wt = m.home / "DATA" / "_worktrees" / ("dispatch-" + id);
  // Ended, with a change left behind.
  while (!fs::exists(m.home / ".orvane-dispatch" / id / "exit")) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  write_file(wt / "work.txt", "w\n");
  json::Value status = remote_dispatch_result("peer", id, runner);
  EXPECT_EQ(field(status, "worktree"), "~/DATA/_worktrees/dispatch-" + id);
  EXPECT_TRUE(fs::exists(wt));

  ASSERT_TRUE(git(m.home, wt, {"add", "work.txt"}));
  ASSERT_TRUE(git(m.home, wt, {"commit", "-q", "-m", "work"}));
  ASSERT_TRUE(git(m.home, wt, {"push", "-q", "origin", "HEAD:refs/heads/dispatch-work"}));
  status = remote_dispatch_result("peer", id, runner);
  EXPECT_EQ(field(status, "worktree"), "removed") << json::write_value(status);
  EXPECT_FALSE(fs::exists(wt));
}

TEST(RemoteDispatch, FailedWriteRemovesWhatWasMade) {
  Machine m;
  std::vector<std::string> calls;
  const SshRunner real = local_machine(m.home, &calls);
  const SshRunner runner = [&](const std::vector<std::string>& args,
                               const std::optional<std::string>& input) -> Result<std::string> {
    if (args.at(2).find("run.sh && echo wrote") != std::string::npos) return Error{"disk full", "ssh_failed"};
    return real(args, input);
  };
  const std::string id = "broken-1";
  Result<json::Value> out = dispatch_to_machine("peer", m.tool(), request_for(m.remote, id), runner);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.message(), remote_dispatch_message::kNotWritten);
  EXPECT_FALSE(fs::exists(m.home / ".orvane-dispatch" / id));
  EXPECT_FALSE(fs::exists(m.home / "DATA" / "_worktrees" / ("dispatch-" + id)));
  // The repository still knows no worktree of the run.
  const testing::ChildResult listed =
      testing::run_child({"/usr/bin/git", "-C", m.folder.string(), "worktree", "list"}, {{"HOME", m.home.string()}});
  EXPECT_EQ(std::count(listed.out.begin(), listed.out.end(), '\n'), 1) << listed.out;
}

// The other machine's answers by command, for the admission rules.
struct Answers {
  Result<std::string> projects = std::string(R"({"projects":[{"roots":[{"folder":"/r","remote":"R"}],)"
                                             R"("accounts":[{"id":"a1","provider":"claude"}]}]})");
  Result<std::string> counts = std::string("0 0");
  Result<std::string> capacity = std::string("{}");
  Result<std::string> accounts = Error{"no", "ssh_failed"};
  std::vector<std::string> calls;

  SshRunner runner() {
    return [this](const std::vector<std::string>& args, const std::optional<std::string>&) -> Result<std::string> {
      const std::string& line = args.at(2);
      calls.push_back(line);
      if (line.find("project'\\'' '\\''list") != std::string::npos) return projects;
      if (line.find("capacity'\\''") != std::string::npos) return capacity;
      if (line.find("accounts'\\'' '\\''list") != std::string::npos) return accounts;
      if (line.find("$running $queued") != std::string::npos) return counts;
      if (line.find("echo made") != std::string::npos) return std::string("made\n");
      if (line.find("echo wrote") != std::string::npos) return std::string("wrote\n");
      if (line.find("echo started") != std::string::npos) return std::string("started\n");
      return std::string();
    };
  }
};

TEST(RemoteDispatch, AdmissionByTheOtherMachinesAnswers) {
  struct Case {
    const char* name;
    bool queue;
    const char* counts;
    const char* capacity;
    const char* state;
    const char* detail_or_position;
  };
  const Case cases[] = {
      {"waiting runs queue it", true, "0 1", "{}", "queued", "2"},
      {"a full queue refuses whatever runs", true, "0 8", "{}", "refused",
       "0 dispatched sessions run there and 8 wait in its queue; the queue holds at most 8."},
      {"the default limit is two", false, "2", "{}", "refused",
       "2 dispatched sessions run there; the limit is 2."},
      {"a share of 0 is a limit of 1", false, "1 0", R"({"board_share":0})", "refused",
       "1 dispatched sessions run there; the limit is 1."},
      {"a share above 32 is 32", false, "31 0", R"({"board_share":100})", "started", "<absent>"},
      {"an unreadable count is 0", true, "x 2", "{}", "queued", "3"},
      {"a count alone means none wait", true, "1", "{}", "started", "<absent>"},
  };
  for (const Case& c : cases) {
    Answers a;
    a.counts = std::string(c.counts);
    a.capacity = std::string(c.capacity);
    RemoteDispatchRequest r = request_for("R", "id-1");
    r.queue_on_busy = c.queue;
    Result<json::Value> out = dispatch_to_machine("peer", RemoteTool{"/t/lw", std::nullopt}, r, a.runner());
    ASSERT_TRUE(out.ok()) << c.name;
    EXPECT_EQ(field(*out, "state"), c.state) << c.name;
    EXPECT_EQ(field(*out, std::string(c.state) == "refused" ? "detail" : "position"), c.detail_or_position) << c.name;
    if (std::string(c.state) == "refused") {
      EXPECT_EQ(field(*out, "reason"), "target_busy") << c.name;
    }
  }
}

TEST(RemoteDispatch, RefusalsBeforeAnythingIsMade) {
  {
    Answers a;
    a.projects = std::string("not json");
    Result<json::Value> out = dispatch_to_machine("peer", RemoteTool{"/t/lw", std::nullopt}, request_for("R", "i"),
                                                  a.runner());
    EXPECT_EQ(field(*out, "reason"), "target_unreachable");
    EXPECT_EQ(field(*out, "detail"), "Its lanternwick project list gave no readable answer.");
  }
  {
    Answers a;
    a.projects = Error{"\n  \n  Permission denied (publickey).\nmore\n", "ssh_failed"};
    Result<json::Value> out = dispatch_to_machine("peer", RemoteTool{"/t/lw", std::nullopt}, request_for("R", "i"),
                                                  a.runner());
    EXPECT_EQ(field(*out, "detail"), "Permission denied (publickey).");
    EXPECT_EQ(ssh_failure_line(""), "ssh gave no answer.");
    EXPECT_EQ(ssh_failure_line(std::string(299, 'a') + "\xc3\xa9"), std::string(299, 'a'));
  }
  {
    Answers a;
    Result<json::Value> out = dispatch_to_machine("peer", RemoteTool{"/t/lw", std::nullopt}, request_for("other", "i"),
                                                  a.runner());
    EXPECT_EQ(field(*out, "reason"), "not_on_target");
    EXPECT_EQ(a.calls.size(), 1u);
  }
  {
    Answers a;
    a.accounts = std::string(R"([{"id":"a1","provider":"claude","enabled":true,"usage":{"used_percent":100}}])");
    Result<json::Value> out = dispatch_to_machine("peer", RemoteTool{"/t/lw", std::nullopt}, request_for("R", "i"),
                                                  a.runner());
    EXPECT_EQ(field(*out, "reason"), "target_busy");
    EXPECT_EQ(field(*out, "why"), "no_ready_account");
    for (const std::string& call : a.calls) EXPECT_EQ(call.find("echo made"), std::string::npos);
  }
  for (const char* id : {"has_underscore", "x-65-long-aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", ""}) {
    Answers a;
    Result<json::Value> out =
        dispatch_to_machine("peer", RemoteTool{"/t/lw", std::nullopt}, request_for("R", id), a.runner());
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.message(), remote_dispatch_message::kBadLaunchId);
    EXPECT_TRUE(a.calls.empty());
  }
  Answers a;
  EXPECT_FALSE(
      dispatch_to_machine("-oProxyCommand=touch x", RemoteTool{"/t/lw", std::nullopt}, request_for("R", "i"), a.runner())
          .ok());
  EXPECT_TRUE(a.calls.empty());
}

// The run script under dash with a limit of 2 seconds: its agent stand-in ignores SIGTERM, so only
// the timer's KILL of the run's group ends it; the run is reported timed out and keeps no exit code.
TEST(RemoteDispatch, TheTimerStopsTheAgentAtItsLimitUnderDash) {
  if (!fs::exists("/usr/bin/dash") || !fs::exists("/usr/bin/setsid")) GTEST_SKIP() << "no dash here";
  TempDir temp;
  const fs::path home = temp.path() / "home";
  const fs::path program = home / "tool" / "lanternwick";
  write_file(program,
             "#!/bin/sh\n"
             "case \"$1\" in\n"
             "  launch) echo $$ >\"$(dirname \"$0\")/agent.pid.tmp\"; mv \"$(dirname \"$0\")/agent.pid.tmp\" "
             "\"$(dirname \"$0\")/agent.pid\"; trap '' TERM; while :; do sleep 1; done ;;\n"
             "  *) : ;;\n"
             "esac\n");
  fs::permissions(program, fs::perms::owner_all);
  const std::string id = "6a1b2c3d-4e5f-4a6b-8c7d-8e9f0a1b2c3d";
  const fs::path dir = home / ".orvane-dispatch" / id;
  const fs::path worktree = home / "wt";
  fs::create_directories(worktree);
  write_file(dir / "run.sh", dispatch_run_script(RemoteTool{program.string(), std::nullopt}, false, false, "wf_1",
                                                 "handoff:0123456789abcdef", "req-1", id, std::nullopt, 2));
  const std::string start = "exec /usr/bin/setsid /usr/bin/dash \"$0\" \"$1\" \"$2\" </dev/null >/dev/null 2>&1";
  testing::ChildProcess run({"/bin/sh", "-c", start, (dir / "run.sh").string(), worktree.string(), dir.string()},
                            {{"HOME", home.string()}});
  write_file(dir / "pid", std::to_string(run.pid()) + "\n");
  const int agent = testing::wait_for_pid_file(program.parent_path() / "agent.pid");
  ASSERT_GT(agent, 0);
  run.wait();
  testing::wait_until_ended(agent);
  EXPECT_TRUE(fs::exists(dir / "timed_out"));
  EXPECT_FALSE(fs::exists(dir / "exit"));
  const json::Value status = remote_dispatch_result("peer", id, local_machine(home));
  EXPECT_EQ(field(status, "state"), "timed_out") << json::write_value(status);
  EXPECT_EQ(field(status, "exit_code"), "null");
}

// A launch that ends by itself just as the timer marks the run timed out still publishes its exit
// code: the script writes whatever the launch ended with.
TEST(RemoteDispatch, ALaunchThatEndsAsTheTimerFiresKeepsItsExitCode) {
  if (!fs::exists("/usr/bin/dash") || !fs::exists("/usr/bin/setsid")) GTEST_SKIP() << "no dash here";
  TempDir temp;
  const fs::path home = temp.path() / "home";
  const fs::path program = home / "tool" / "lanternwick";
  write_file(program, "#!/bin/sh\n[ \"$1\" = launch ] && exit 3\nexit 0\n");
  fs::permissions(program, fs::perms::owner_all);
  const std::string id = "7b2c3d4e-5f6a-4b7c-8d9e-0f1a2b3c4d5e";
  const fs::path dir = home / ".orvane-dispatch" / id;
  const fs::path worktree = home / "wt";
  fs::create_directories(worktree);
  write_file(dir / "run.sh", dispatch_run_script(RemoteTool{program.string(), std::nullopt}, false, false, "wf_1",
                                                 "handoff:0123456789abcdef", "req-1", id, std::nullopt, 600));
  write_file(dir / "timed_out", "");
  const std::string start = "exec /usr/bin/setsid /usr/bin/dash \"$0\" \"$1\" \"$2\" </dev/null >/dev/null 2>&1";
  testing::ChildProcess run({"/bin/sh", "-c", start, (dir / "run.sh").string(), worktree.string(), dir.string()},
                            {{"HOME", home.string()}});
  const int group = run.pid();
  run.wait();
  ::kill(-group, SIGKILL);  // the timer's sleep, left in the run's group until its limit
  EXPECT_EQ(read_file(dir / "exit"), "3\n");
}

TEST(RemoteDispatch, StatusAnswersAreRead) {
  struct Case {
    const char* answer;
    const char* state;
    const char* exit_code;
    const char* result;
    const char* extra_key;
    const char* extra;
  };
  const Case cases[] = {
      {"state=running\nresult:\n", "running", "null", "", "refused", "<absent>"},
      {"state=queued\nposition=3\n", "queued", "null", "<null>", "position", "3"},
      {"state=queued\nposition=x\n", "queued", "null", "<null>", "position", "null"},
      {"state=exited\nexit=75\nqueue=expired\nrefusal=anything\n", "exited", "75", "<null>", "refused",
       R"({"detail":"queue wait expired","reason":"target_busy"})"},
      {"state=exited\nexit=0\nrefusal=ignored\n", "exited", "0", "<null>", "refused", "<absent>"},
      {"state=exited\nexit=nope\nrefusal=No.\n", "exited", "null", "<null>", "refused",
       R"({"detail":"No.","reason":"target_refused"})"},
      {"state=exited\nexit=0\nresult:\nline\nresult:\nmore", "exited", "0", "line\nresult:\nmore", "worktree", "null"},
      {"state=weird\nworktree=kept\n", "unknown", "null", "<null>", "worktree", "~/DATA/_worktrees/dispatch-l1"},
  };
  for (const Case& c : cases) {
    const std::string answer = c.answer;
    const SshRunner runner = [&](const std::vector<std::string>&, const std::optional<std::string>&)
        -> Result<std::string> { return answer; };
    const json::Value status = remote_dispatch_result("peer", "l1", runner);
    EXPECT_EQ(field(status, "state"), c.state) << c.answer;
    EXPECT_EQ(field(status, "exit_code"), c.exit_code) << c.answer;
    const json::Value* result = status.find("result");
    EXPECT_EQ(result != nullptr && result->is_string() ? result->as_string() : "<null>", c.result) << c.answer;
    EXPECT_EQ(field(status, c.extra_key), c.extra) << c.answer;
  }
  const SshRunner failing = [](const std::vector<std::string>&, const std::optional<std::string>&)
      -> Result<std::string> { return Error{"down", "ssh_failed"}; };
  const json::Value down = remote_dispatch_result("peer", "l1", failing);
  EXPECT_EQ(field(down, "state"), "unknown");
  EXPECT_EQ(field(down, "reason"), "target_unreachable");
  bool ran = false;
  const SshRunner noted = [&](const std::vector<std::string>&, const std::optional<std::string>&)
      -> Result<std::string> { ran = true; return std::string("state=none\n"); };
  EXPECT_EQ(field(remote_dispatch_result("-oProxyCommand=x", "l1", noted), "state"), "unknown");
  EXPECT_EQ(field(remote_dispatch_result("peer", "a/b", noted), "state"), "unknown");
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace lanternwick
