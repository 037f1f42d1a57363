// The terminal hook end to end: an installed copy's tool (the built tool copied into
// HOME/.local/lib/orvane-lanternwick) serving the default data folder leaves the person's start-up
// files alone, as only the application's own start applies the hook; the installed tool's
// `shell on` puts the hook in, real zsh, bash and fish under tmux then follow the folder map as the
// person changes folders, and its `shell off` takes the hook out again, as the onboarding's lines
// print them.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "tests/cli/tool_fixture.h"
#include "tests/support/build_paths.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace lanternwick::testing {
namespace {

namespace fs = std::filesystem;

bool have(const char* program) { return fs::exists(program); }

class InstalledHook : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = fs::canonical(dir_.path()).string() + "/home";
    fs::create_directories(home_ + "/.local/lib/orvane-lanternwick");
    fs::copy_file(kToolPath, installed_tool());
    data_ = home_ + "/.local/share/ai.kestrelmoor.orvane-lanternwick";
    fs::create_directories(data_ + "/shell");
    fs::permissions(data_, fs::perms::owner_all);
    fs::create_directories(home_ + "/work/project/sub");
    project_ = home_ + "/work/project";
    // The store holds what the folder map says, so the monitor's first pass, which writes the map
    // from the store, leaves it as it is: group "team" of organization "o1" (by the id the store
    // gave it) with the project's folder, served by a Claude and a Codex account.
    ASSERT_EQ(tool({"vault", "use", "file"}).exit_code, 0);
    const ChildResult organization = tool({"op", R"({"operation":"organization_add","name":"o1"})"});
    auto made = json::read_strict(organization.out);
    ASSERT_TRUE(made.ok() && made->find("organization") && made->find("organization")->find("id"))
        << organization.out << organization.err;
    organization_ = made->find("organization")->find("id")->as_string();
    const std::string claude = added(add_operation("Claude", claude_sign_in("team")));
    const std::string codex = added(
        R"({"operation":"add","label":"Codex","provider":"codex","kind":"api_key","pool":"default","secret":"sk-test-codex-key-0001"})");
    const ChildResult saved = tool({"op", R"({"operation":"save_project","name":"Team","folders":[")" + project_ +
                                              R"("],"account_ids":[")" + claude + R"(",")" + codex +
                                              R"("],"organizations":[")" + organization_ + R"("]})"});
    ASSERT_EQ(saved.exit_code, 0) << saved.out << saved.err;
    write_private(data_ + "/shell/map.json", R"({"version":1,"rows":[{"folder":")" + project_ +
                                                 R"(","pool":"team","context":"org:)" + organization_ +
                                                 R"(","claude":true,"codex":true}]})");
  }

  ChildResult tool(std::vector<std::string> words, const std::string& input = "") const {
    words.insert(words.begin(), {kToolPath, "--data-dir", data_});
    return run_child(words, env(), input);
  }
  // The id of the account an "add" operation (read from standard input) made.
  std::string added(const std::string& operation) const {
    const ChildResult r = tool({"op", "-"}, operation);
    auto value = json::read_strict(r.out);
    EXPECT_TRUE(value.ok() && value->find("id")) << r.out << r.err;
    return value.ok() && value->find("id") ? value->find("id")->as_string() : std::string();
  }

  std::string installed_tool() const { return home_ + "/.local/lib/orvane-lanternwick/lanternwick"; }
  static void write_private(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
  }
  static std::string read(const std::string& path) { return TempDir::read(path); }
  std::map<std::string, std::string> env(const std::string& shell = "/bin/zsh") const {
    // The providers are a closed loopback port: the service's checks of the accounts fail at once.
    const std::string closed = "http://127.0.0.1:9";
    return {{"HOME", home_},
            {"SHELL", shell},
            {"LANTERNWICK_LOG_DIR", home_ + "/log"},
            {"ZDOTDIR", ""},
            {"LANTERNWICK_CLAUDE_BASE", closed},
            {"LANTERNWICK_CHATGPT_BASE", closed},
            {"LANTERNWICK_OPENAI_BASE", closed},
            {"LANTERNWICK_KIMI_BASE", closed},
            {"LANTERNWICK_OPENROUTER_BASE", closed}};
  }
  std::string log() const { return read(home_ + "/log/lanternwick.log"); }

  // Starts the installed copy's service, waits for its first pass to have made the groups'
  // terminal homes (and written the folder map from the store), and stops it: the terminals then
  // read the map that pass left, whenever it ran.
  void start_installed_service(const std::string& shell = "/bin/zsh") {
    ChildProcess serve({installed_tool(), "--data-dir", data_, "serve"}, env(shell));
    while (log().find("\"shell_homes\"") == std::string::npos) {
      ASSERT_FALSE(serve.wait(std::chrono::milliseconds(0))) << serve.err_so_far();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    serve.signal(SIGTERM);
    const ChildResult ended = serve.wait();
    EXPECT_EQ(ended.exit_code, 0) << ended.err;
  }

  // The person's switch, from the installed tool: the hook goes into the shell's start file.
  void turn_hook_on(const std::string& shell = "/bin/zsh") const {
    const ChildResult on = run_child({installed_tool(), "--data-dir", data_, "shell", "on"}, env(shell));
    ASSERT_EQ(on.exit_code, 0) << on.out << on.err;
  }

  // The one "shell_hook" line of the log.
  json::Value hook_event() const {
    const std::string text = log();
    const size_t at = text.find("\"shell_hook\"");
    const size_t start = text.rfind('\n', at) == std::string::npos ? 0 : text.rfind('\n', at) + 1;
    auto value = json::read_strict(text.substr(start, text.find('\n', at) - start));
    return value.ok() ? *value : json::Value();
  }

  TempDir dir_;
  std::string home_, data_, project_, organization_;
};

// `serve`, even from the installed copy on the default data folder with a folder map that wants
// the hook, is no start of the application: the person's start files stay as they are.
TEST_F(InstalledHook, ServeLeavesTheStartFilesAlone) {
  write_private(home_ + "/.bashrc", "alias ll='ls -l'\n");
  start_installed_service("/bin/bash");
  EXPECT_EQ(read(home_ + "/.bashrc"), "alias ll='ls -l'\n");
  EXPECT_FALSE(fs::exists(data_ + "/shell-hook.json"));
  EXPECT_NE(log().find("\"owner_started\""), std::string::npos) << log();
  EXPECT_EQ(log().find("\"shell_hook\""), std::string::npos) << log();
}

TEST_F(InstalledHook, TheInstalledToolPutsTheHookInAndTakesItOut) {
  if (!have("/bin/zsh")) GTEST_SKIP() << "zsh is not installed";
  start_installed_service();
  // A tool that is not the installed copy's changes nothing.
  auto refused = run_child({kToolPath, "--data-dir", data_, "shell", "on"}, env());
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err, "Only the installed app changes terminal settings.\n");
  EXPECT_FALSE(fs::exists(home_ + "/.zshrc"));
  EXPECT_FALSE(fs::exists(data_ + "/shell-hook"));

  turn_hook_on();
  const std::string zshrc = read(home_ + "/.zshrc");
  EXPECT_EQ(zshrc.rfind("# >>> Orvane Lanternwick", 0), 0u) << zshrc;
  EXPECT_EQ(std::count(zshrc.begin(), zshrc.end(), '\n'), 3) << zshrc;
  const std::string state = read(data_ + "/shell-hook.json");
  EXPECT_NE(state.find(R"("state":"written")"), std::string::npos) << state;
  EXPECT_NE(state.find(R"("created":true)"), std::string::npos) << state;
  const json::Value event = hook_event();
  ASSERT_TRUE(event.is_object()) << log();
  EXPECT_NE(log().find(R"("wanted":true)"), std::string::npos) << log();
  EXPECT_NE(log().find(R"("written":1)"), std::string::npos) << log();

  auto off = run_child({installed_tool(), "--data-dir", data_, "--json", "shell", "off"}, env());
  ASSERT_EQ(off.exit_code, 0) << off.err;
  EXPECT_EQ(read(data_ + "/shell-hook"), "off\n");
  EXPECT_FALSE(fs::exists(home_ + "/.zshrc"));
  auto status = json::read_strict(off.out);
  ASSERT_TRUE(status.ok()) << off.out;
  EXPECT_EQ(status->find("hook")->as_string(), "off");
}

// The onboarding's terminal hook step hands out the installed tool's switch the other way; each
// line, pasted into a shell while the installed copy's service runs, switches the hook and tells
// the state it left with the line back. The service (`serve`) put no hook in: the step waits for
// a start file.
TEST_F(InstalledHook, TheOnboardingsSwitchLinesRunAsPrinted) {
  if (!have("/bin/zsh")) GTEST_SKIP() << "zsh is not installed";
  ChildProcess serve({installed_tool(), "--data-dir", data_, "serve"}, env());
  while (log().find("\"owner_started\"") == std::string::npos) {
    ASSERT_FALSE(serve.wait(std::chrono::milliseconds(0))) << serve.err_so_far();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const auto hook_step = [&] {
    auto steps = json::read_strict(run_child({installed_tool(), "--json", "onboard", "--status"}, env()).out);
    if (steps.ok() && steps->find("steps")) {
      for (const json::Value& step : steps->find("steps")->items()) {
        if (step.find("id")->as_string() == "hook") return step;
      }
    }
    ADD_FAILURE() << "no hook step";
    return json::Value::object({});
  };
  const auto pasted = [&](const json::Value& step, const char* key) {
    const json::Value* line = step.find("next") ? step.find("next")->find(key) : nullptr;
    EXPECT_TRUE(line && line->is_string()) << json::write_value(step);
    return run_child({"/bin/sh", "-c", line && line->is_string() ? line->as_string() : "false"}, env());
  };

  const json::Value pending = hook_step();
  EXPECT_EQ(pending.find("terminals")->as_string(), "pending") << json::write_value(pending);
  const ChildResult off = pasted(pending, "turn_off");
  ASSERT_EQ(off.exit_code, 0) << off.err;
  EXPECT_TRUE(off.out.starts_with("The terminal hook is off: terminals keep your own settings.\n")) << off.out;
  EXPECT_TRUE(off.out.ends_with("\nturn on: " + installed_tool() + " shell on\n")) << off.out;
  EXPECT_EQ(read(data_ + "/shell-hook"), "off\n");
  EXPECT_FALSE(fs::exists(home_ + "/.zshrc"));

  const json::Value switched_off = hook_step();
  EXPECT_EQ(switched_off.find("terminals")->as_string(), "off") << json::write_value(switched_off);
  const ChildResult on = pasted(switched_off, "turn_on");
  ASSERT_EQ(on.exit_code, 0) << on.err;
  EXPECT_TRUE(on.out.starts_with("The terminal hook is on: terminals in the groups' folders work in their "
                                 "organization's context.\n"))
      << on.out;
  EXPECT_NE(on.out.find("\norganizations:       o1\n"), std::string::npos) << on.out;
  // The start file stands in its row, or under it where the home folder's path is long.
  EXPECT_TRUE(on.out.find("\nzsh    " + home_ + "/.zshrc  written\n") != std::string::npos ||
              on.out.find("\nzsh    (below)     written\n  START FILE: " + home_ + "/.zshrc\n") != std::string::npos)
      << on.out;
  EXPECT_TRUE(on.out.ends_with("\nturn off: " + installed_tool() + " shell off\n")) << on.out;
  EXPECT_EQ(read(data_ + "/shell-hook"), "on\n");
  EXPECT_EQ(read(home_ + "/.zshrc").rfind("# >>> Orvane Lanternwick", 0), 0u);
  EXPECT_EQ(hook_step().find("terminals")->as_string(), "active");

  serve.signal(SIGTERM);
  serve.wait();
}

// One interactive shell in a tmux server of its own, with a clean environment.
class Terminal {
 public:
  Terminal(const std::string& socket_dir, const std::string& shell, std::map<std::string, std::string> env)
      : socket_(std::to_string(++count_)) {
    env["TMUX_TMPDIR"] = socket_dir;
    env["TERM"] = "xterm";
    env["PATH"] = "/usr/local/bin:/usr/bin:/bin";
    for (const auto& [key, value] : env) prefix_.push_back(key + "=" + value);
    auto started = tmux({"new-session", "-d", "-s", "t", "-x", "200", "-y", "50", shell + " -i"});
    EXPECT_EQ(started.exit_code, 0) << started.err;
  }
  ~Terminal() { tmux({"kill-server"}); }

  // Types one line and presses Enter.
  void type(const std::string& line) {
    tmux({"send-keys", "-t", "t", "-l", line});
    tmux({"send-keys", "-t", "t", "Enter"});
  }

  // Types `env > FILE` and waits until the shell wrote it: the environment at that prompt.
  std::map<std::string, std::string> environment(const std::string& file) {
    const std::string done = file + ".done";
    type("env > " + file + "; echo done > " + done);
    while (!fs::exists(done) || TempDir::read(done).empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::map<std::string, std::string> vars;
    std::istringstream in(TempDir::read(file));
    for (std::string line; std::getline(in, line);) {
      const size_t eq = line.find('=');
      if (eq != std::string::npos) vars[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return vars;
  }

 private:
  ChildResult tmux(std::vector<std::string> args) {
    std::vector<std::string> argv = {"/usr/bin/env", "-i"};
    argv.insert(argv.end(), prefix_.begin(), prefix_.end());
    argv.insert(argv.end(), {"/usr/bin/tmux", "-L", socket_, "-f", "/dev/null"});
    argv.insert(argv.end(), args.begin(), args.end());
    return run_child(argv, {});
  }

  // Each terminal has a server of its own: a new one on the socket of one still going down
  // would find that server exiting.
  static inline int count_ = 0;
  std::string socket_;
  std::vector<std::string> prefix_;
};

struct ShellCase {
  const char* name;
  const char* program;
};

class HookedTerminal : public InstalledHook, public ::testing::WithParamInterface<ShellCase> {};

TEST_P(HookedTerminal, FollowsTheFolderMap) {
  const ShellCase shell = GetParam();
  if (!have(shell.program)) GTEST_SKIP() << shell.name << " is not installed";
  if (!have("/usr/bin/tmux")) GTEST_SKIP() << "tmux is not installed";
  // The person's own start files: a ".bashrc" whose last line has no LF, fish's folder.
  write_private(home_ + "/.bashrc", "alias ll='ls -l'");
  fs::create_directories(home_ + "/.config/fish");
  start_installed_service(std::string("/bin/") + shell.name);
  turn_hook_on(std::string("/bin/") + shell.name);
  fs::create_directories(home_ + "/own-claude");

  std::map<std::string, std::string> person = {{"HOME", home_}};
  const std::string out = home_ + "/out-" + shell.name;
  {
    Terminal terminal(dir_.path().string(), shell.program, person);
    terminal.type("cd " + project_ + "/sub");
    auto inside = terminal.environment(out + "-in");
    EXPECT_EQ(inside["CLAUDE_CONFIG_DIR"], data_ + "/shell/claude-team");
    EXPECT_EQ(inside["CODEX_HOME"], data_ + "/shell/codex-team");
    EXPECT_EQ(inside["LANTERNWICK_CONTEXT"], "org:" + organization_);
    EXPECT_EQ(inside["LANTERNWICK_CLAUDE_SOURCE_DIR"], home_ + "/.claude");

    terminal.type("cd ~");
    auto outside = terminal.environment(out + "-home");
    for (const char* name : {"CLAUDE_CONFIG_DIR", "CODEX_HOME", "LANTERNWICK_CONTEXT", "LANTERNWICK_CLAUDE_SOURCE_DIR"}) {
      EXPECT_EQ(outside.count(name), 0u) << name;
    }
    if (std::string(shell.name) == "bash") {
      terminal.type("false");
      terminal.type("echo $? > " + out + "-status");
      while (TempDir::read(out + "-status").empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      EXPECT_EQ(TempDir::read(out + "-status"), "1\n");
    }
  }
  person["CLAUDE_CONFIG_DIR"] = home_ + "/own-claude";
  {
    Terminal terminal(dir_.path().string(), shell.program, person);
    terminal.type("cd " + project_);
    EXPECT_EQ(terminal.environment(out + "-own-in")["CLAUDE_CONFIG_DIR"], data_ + "/shell/claude-team");
    terminal.type("cd ~");
    EXPECT_EQ(terminal.environment(out + "-own-home")["CLAUDE_CONFIG_DIR"], home_ + "/own-claude");
  }
  {
    person["LANTERNWICK_SESSION"] = "1";
    Terminal session(dir_.path().string(), shell.program, person);
    session.type("cd " + project_);
    auto inside = session.environment(out + "-session");
    EXPECT_EQ(inside["CLAUDE_CONFIG_DIR"], home_ + "/own-claude");
    EXPECT_EQ(inside.count("LANTERNWICK_CONTEXT"), 0u);
  }
  if (std::string(shell.name) == "bash") {
    EXPECT_EQ(read(home_ + "/.bashrc").rfind("alias ll='ls -l'\n# >>> Orvane Lanternwick", 0), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Shells, HookedTerminal,
                         ::testing::Values(ShellCase{"zsh", "/bin/zsh"}, ShellCase{"bash", "/bin/bash"},
                                           ShellCase{"fish", "/usr/bin/fish"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lanternwick::testing
