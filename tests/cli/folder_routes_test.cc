// Folder routes under `lanternwick serve`: the capability rotation rewrites a group's folders and
// the proxy follows it, a folder moved to another group keeps its old capability for seven days,
// the Codex route is switched on, and the monitor's housekeeping prunes old launch leftovers.
// A stand-in for Claude Code reads a folder's ".claude/settings.local.json" and sends its request
// as Claude Code would; the lines `agents connect` prints are taken by a shell and followed as
// Claude Code and Codex would; a FakeProvider stands upstream.
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>

#include "base/digest.h"
#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "base/text.h"
#include "base/toml_text.h"
#include "core/credentials/claude_bindings.h"
#include "core/credentials/proxy_capabilities.h"
#include "core/files/private_storage.h"
#include "core/organizations/released_folders.h"
#include "tests/cli/tool_fixture.h"
#include "tests/support/fake_provider.h"

namespace lanternwick::testing {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

constexpr char kMessage[] = R"({"id":"m","type":"message","usage":{"input_tokens":1,"output_tokens":1}})";

int status_of(const std::string& answer) {
  return answer.size() > 12 && answer.rfind("HTTP/1.1 ", 0) == 0 ? std::stoi(answer.substr(9, 3)) : -1;
}

class FolderRoutesServe : public Tool {
 protected:
  FolderRoutesServe() {
    RuntimeConfig config;
    config.worker_threads = 1;
    runtime_ = std::move(AsyncRuntime::start(config)).value();
    fake_ = std::make_unique<FakeProvider>(*runtime_);
    fake_->set_fallback("POST", "/v1/messages", FakeAnswer::json(200, kMessage));
    extra_env_["LANTERNWICK_CLAUDE_BASE"] = fake_->base_url();
    extra_env_["LANTERNWICK_CHATGPT_BASE"] = fake_->base_url();
    extra_env_["LANTERNWICK_OPENAI_BASE"] = fake_->base_url();
  }
  ~FolderRoutesServe() override { stop(); }

  void start() {
    owner_ = serve();
    std::ifstream in(fs::path(data()) / "proxy.json");
    auto record = json::read_strict(std::string(std::istreambuf_iterator<char>(in), {}));
    ASSERT_TRUE(record.ok());
    uint64_t port = 0;
    ASSERT_TRUE(record->find("port")->get_u64(port));
    port_ = static_cast<uint16_t>(port);
    token_ = record->find("token")->as_string();
  }
  void stop() {
    if (!owner_) return;
    owner_->signal(SIGTERM);
    owner_->wait();
    owner_.reset();
  }
  std::string add_account(const std::string& name) {
    auto added = answer(tool({"op", "-"}, R"({"operation":"add","label":")" + name +
                                             R"(","provider":"claude","kind":"oauth","pool":"default","secret":)" +
                                             json::write_value(json::Value::string(claude_sign_in(name))) + "}"));
    return added.is_object() && added.find("id") ? added.find("id")->as_string() : "";
  }
  std::string folder(const std::string& name) {
    fs::create_directories(work_ / name);
    return fs::canonical(work_ / name).string();
  }
  json::Value save_group(const std::string& name, const std::vector<std::string>& folders, const std::string& account) {
    json::Value::Items items;
    for (const auto& f : folders) items.push_back(json::Value::string(f));
    return op(R"({"operation":"save_project","name":")" + name + R"(","folders":)" +
              json::write_value(json::Value::array(std::move(items))) + R"(,"account_ids":[")" + account + R"("]})");
  }
  // One request to the proxy on `path` with the given header lines.
  std::string post(const std::string& path, const std::string& headers,
                   const std::string& body = R"({"model":"claude-sonnet-4-5","max_tokens":5})") {
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect({asio::ip::make_address_v4("127.0.0.1"), port_});
    asio::write(socket, asio::buffer("POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                                     "\r\n" + headers + "content-type: application/json\r\ncontent-length: " +
                                     std::to_string(body.size()) + "\r\nconnection: close\r\n\r\n" + body));
    std::string out;
    std::array<char, 4096> chunk;
    boost::system::error_code ec;
    while (!ec) out.append(chunk.data(), socket.read_some(asio::buffer(chunk), ec));
    return out;
  }
  // What Claude Code does in `folder`: its base URL and header line from the folder's settings.
  std::string claude_code_in(const std::string& folder) {
    std::ifstream in(fs::path(folder) / ".claude" / "settings.local.json");
    auto settings = json::read_strict(std::string(std::istreambuf_iterator<char>(in), {}));
    if (!settings.ok() || !settings->find("env")) return "no settings";
    const json::Value& env = *settings->find("env");
    const std::string base = env.find("ANTHROPIC_BASE_URL")->as_string();
    const std::string prefix = "http://127.0.0.1:" + std::to_string(port_);
    if (base.rfind(prefix, 0) != 0) return "not the proxy: " + base;
    return post(base.substr(prefix.size()) + "/v1/messages", env.find("ANTHROPIC_CUSTOM_HEADERS")->as_string() + "\r\n");
  }
  std::string capability_header(const std::string& pool, const std::string& folder) {
    return "x-lanternwick-capability: " + folder_capability(token_, pool, read_pool_salts(data()), folder) + "\r\n";
  }
  // The messages that reached the provider (the monitor's own checks left out).
  std::vector<ReceivedRequest> messages() const {
    std::vector<ReceivedRequest> out;
    for (const ReceivedRequest& r : fake_->requests()) {
      if (r.method == "POST" && r.target.rfind("/v1/messages", 0) == 0) out.push_back(r);
    }
    return out;
  }
  size_t upstream() const { return messages().size(); }
  std::vector<ReceivedRequest> sent_to(const std::string& target) const {
    std::vector<ReceivedRequest> out;
    for (const ReceivedRequest& r : fake_->requests()) {
      if (r.target == target) out.push_back(r);
    }
    return out;
  }
  // A Codex account of the default group; `secret` is its JSON value.
  std::string add_codex_account(const std::string& label, const std::string& kind, const std::string& secret) {
    const json::Value added = answer(tool({"op", "-"}, R"({"operation":"add","label":")" + label +
                                                          R"(","provider":"codex","kind":")" + kind +
                                                          R"(","pool":"default","secret":)" + secret + "}"));
    EXPECT_TRUE(added.is_object() && added.find("id")) << json::write_value(added);
    return added.is_object() && added.find("id") ? added.find("id")->as_string() : "";
  }
  // What a shell that took `lines` hands Codex: a stand-in codex on PATH prints its arguments and
  // environment; its configuration options are read as Codex reads them (TOML), giving the route
  // they make Codex's model provider and the bearer of the variable that route names.
  struct CodexRun {
    std::string overrides, base, bearer;
  };
  CodexRun codex_in_shell(const std::string& lines) {
    const fs::path bin = work_ / "bin";
    fs::create_directories(bin);
    std::ofstream(bin / "codex") << "#!/bin/sh\nfor a in \"$@\"; do printf 'arg %s\\n' \"$a\"; done\n"
                                    "env | sed 's/^/env /'\n";
    fs::permissions(bin / "codex", fs::perms::owner_all);
    std::map<std::string, std::string> vars = env();
    vars["PATH"] = bin.string() + ":/usr/bin:/bin";
    const ChildResult shell = run_child({"/bin/sh", "-c", lines + "codex exec hello\n"}, vars);
    EXPECT_EQ(shell.exit_code, 0) << shell.err << lines;
    std::vector<std::string> args;
    std::map<std::string, std::string> taken;
    std::istringstream out(shell.out);
    for (std::string line; std::getline(out, line);) {
      if (line.rfind("arg ", 0) == 0) args.push_back(line.substr(4));
      if (const size_t equals = line.find('='); line.rfind("env ", 0) == 0 && equals != std::string::npos) {
        taken[line.substr(4, equals - 4)] = line.substr(equals + 1);
      }
    }
    EXPECT_TRUE(args.size() >= 2 &&
                std::vector<std::string>(args.end() - 2, args.end()) == (std::vector<std::string>{"exec", "hello"}))
        << shell.out;
    CodexRun run;
    for (size_t i = 0; i + 1 < args.size(); ++i) {
      if (args[i] == "-c") run.overrides += args[i + 1] + "\n";
    }
    const std::optional<toml::table> config = parse_toml(run.overrides);
    EXPECT_TRUE(config) << run.overrides;
    if (!config) return run;
    const std::string provider = (*config)["model_provider"].value_or(std::string());
    const auto route = (*config)["model_providers"][provider];
    EXPECT_EQ(route["wire_api"].value_or(std::string()), "responses");
    EXPECT_FALSE(route["requires_openai_auth"].value_or(true));
    run.base = route["base_url"].value_or(std::string());
    run.bearer = taken[route["env_key"].value_or(std::string())];
    return run;
  }
  // Codex's request on the route of `run`, as Codex sends it.
  std::string codex_request(const CodexRun& run) {
    const std::string proxy = "http://127.0.0.1:" + std::to_string(port_);
    if (run.base.rfind(proxy, 0) != 0) return "not the proxy: " + run.base;
    return post(run.base.substr(proxy.size()) + "/responses",
                "authorization: Bearer " + run.bearer + "\r\nuser-agent: codex_exec/0.177.3 (Debian 12.0.0; x86_64)\r\n",
                R"({"model":"gpt-5","stream":false,"input":"hello"})");
  }

  std::unique_ptr<AsyncRuntime> runtime_;
  std::unique_ptr<FakeProvider> fake_;
  std::unique_ptr<ChildProcess> owner_;
  TempDir work_;
  uint16_t port_ = 0;
  std::string token_;
};

TEST_F(FolderRoutesServe, TheMonitorBindsAnOrganizationGroupsFolderAndMakesItsShellHomes) {
  extra_env_["LANTERNWICK_MONITOR_INTERVAL_SECONDS"] = "1";
  ASSERT_EQ(tool({"vault", "use", "file"}).exit_code, 0);
  const std::string id = add_account("one");
  const json::Value org = op(R"({"operation":"organization_add","name":"Acme"})");
  const std::string org_id = org.find("organization")->find("id")->as_string();
  const std::string app = folder("app");
  const json::Value saved = op(R"({"operation":"save_project","name":"Team","folders":[")" + app +
                               R"("],"account_ids":[")" + id + R"("],"organizations":[")" + org_id + R"("]})");
  ASSERT_EQ(saved.find("pool")->as_string(), "team");
  start();
  ASSERT_TRUE(logged(R"("event":"shell_homes")", *owner_)) << log();

  const fs::path home = fs::path(data()) / "shell" / "claude-team";
  auto state = json::read_strict(TempDir::read(home / ".claude.json"));
  ASSERT_TRUE(state.ok());
  const json::Value* orvane = state->find("mcpServers")->find("orvane");
  ASSERT_NE(orvane, nullptr);
  EXPECT_EQ(json::write_value(*orvane->find("args")), R"(["mcp"])");
  EXPECT_NE(TempDir::read(fs::path(data()) / "shell" / "map.json").find(app), std::string::npos);
  EXPECT_EQ(claude_code_in(app).rfind("HTTP/1.1 200", 0), 0u) << "the folder is bound without a rotation";

  const json::Value report = op(R"({"operation":"mcp_homes"})");
  bool shell_home = false;
  for (const json::Value& h : report.find("homes")->items()) {
    shell_home = shell_home || (h.find("kind")->as_string() == "shell" && h.find("id")->as_string() == "team");
  }
  EXPECT_TRUE(shell_home) << json::write_value(report);
}

// Claude Code in any shell that took the lines `agents connect claude-code` prints reaches the
// group as Claude Code: the base address and the capability of the group folder's route, the
// capability run into the shell by its key command and never printed.
TEST_F(FolderRoutesServe, ClaudeCodeConnectLinesTakenByAShellReachTheGroup) {
  ASSERT_EQ(tool({"vault", "use", "file"}).exit_code, 0);
  const std::string id = add_account("subscription");
  const std::string app = folder("app");
  ASSERT_EQ(save_group("Team", {app}, id).find("pool")->as_string(), "team");
  start();
  const ChildResult lines = tool({"agents", "connect", "claude-code", "--pool", "team"});
  ASSERT_EQ(lines.exit_code, 0) << lines.err;
  const std::string capability = folder_capability(token_, "team", read_pool_salts(data()), app);
  EXPECT_EQ(lines.out.find(capability), std::string::npos) << lines.out;

  const ChildResult shell = run_child(
      {"/bin/sh", "-c",
       lines.out + R"(printf '%s\n%s\n%s\n' "$ANTHROPIC_BASE_URL" "$ANTHROPIC_CUSTOM_HEADERS" "$ANTHROPIC_AUTH_TOKEN")"},
      env());
  ASSERT_EQ(shell.exit_code, 0) << shell.err;
  std::istringstream taken(shell.out);
  std::string base, headers, bearer;
  std::getline(taken, base);
  std::getline(taken, headers);
  std::getline(taken, bearer);
  const std::string proxy = "http://127.0.0.1:" + std::to_string(port_);
  ASSERT_EQ(base, proxy + "/claude/team");
  EXPECT_EQ(headers, "X-Lanternwick-Capability: " + capability);
  EXPECT_EQ(bearer, "lanternwick-shell");

  const std::string answered =
      post(base.substr(proxy.size()) + "/v1/messages",
           headers + "\r\nauthorization: Bearer " + bearer + "\r\nuser-agent: claude-cli/2.1.358 (external, cli)\r\n");
  EXPECT_EQ(status_of(answered), 200) << answered;
  ASSERT_FALSE(messages().empty());
  EXPECT_EQ(messages().back().headers.first("authorization").value_or(""), "Bearer sk-ant-oat01-subscription");

  const ChildResult unknown = tool({"agents", "connect", "claude-code", "--pool", "no-such-group"});
  EXPECT_EQ(unknown.exit_code, 1);
  EXPECT_NE(unknown.err.find("no-such-group"), std::string::npos) << unknown.err;
}

// A group saved while the service runs is reached through the lines `agents connect` prints on
// the first request after the save answers, with no monitor pass between: the first pass is over
// (it bound the other group's folder) and the next is half a minute away.
TEST_F(FolderRoutesServe, AGroupSavedUnderServeIsReachedAtOnceThroughItsConnectLines) {
  ASSERT_EQ(tool({"vault", "use", "file"}).exit_code, 0);
  save_group("Earlier", {folder("earlier")}, add_account("earlier"));
  start();
  ASSERT_TRUE(logged(R"("event":"claude_binding")", *owner_)) << log();

  const std::string app = folder("app");
  ASSERT_EQ(save_group("Team", {app}, add_account("subscription")).find("pool")->as_string(), "team");
  const ChildResult lines = tool({"agents", "connect", "claude-code", "--pool", "team"});
  ASSERT_EQ(lines.exit_code, 0) << lines.err;
  const ChildResult shell = run_child(
      {"/bin/sh", "-c", lines.out + R"(printf '%s\n%s\n' "$ANTHROPIC_BASE_URL" "$ANTHROPIC_CUSTOM_HEADERS")"}, env());
  ASSERT_EQ(shell.exit_code, 0) << shell.err;
  std::istringstream taken(shell.out);
  std::string base, headers;
  std::getline(taken, base);
  std::getline(taken, headers);
  EXPECT_EQ(headers, "X-Lanternwick-Capability: " + folder_capability(token_, "team", read_pool_salts(data()), app));
  const std::string proxy = "http://127.0.0.1:" + std::to_string(port_);
  ASSERT_EQ(base, proxy + "/claude/team");

  const std::string answered = post("/claude/team/v1/messages", headers + "\r\n");
  EXPECT_EQ(status_of(answered), 200) << answered;
  ASSERT_FALSE(messages().empty());
  EXPECT_EQ(messages().back().headers.first("authorization").value_or(""), "Bearer sk-ant-oat01-subscription");
}

// The pay-per-token group starts switched off, and no shell line serves it then: the tool says
// so and names its ceiling and the switch, which, pasted, turn it on. It holds no folder at
// first either, so its lines carry the agents' key, which reaches the group's selected API key
// (a launch of the group's key outside its folders is refused), and name the step that adds the
// person's folder to the group. Once that step, pasted in a folder, has added it, the lines a
// shell takes carry the group's own route. Switched off again, the lines are refused once more,
// naming only the switch; and the tool may not delete the group while its ceiling guards it.
TEST_F(FolderRoutesServe, PayPerTokenConnectLinesWaitForTheGroupToBeOnAndForAKey) {
  ASSERT_EQ(tool({"vault", "use", "file"}).exit_code, 0);
  start();
  const json::Value key = answer(tool({"op", "-"}, R"({"operation":"add","label":"Key","provider":"claude",)"
                                                   R"("kind":"api_key","pool":"default","secret":"sk-ant-api03-paid"})"));
  ASSERT_EQ(key.find("pool")->as_string(), "tokens");
  const std::string words = std::string(kToolPath) + " --data-dir " + data();
  const auto pasted = [&](const std::string& line) { return run_child({"/bin/bash", "-c", line}, env()); };

  const ChildResult off = tool({"agents", "connect", "claude-code", "--pool", "tokens"});
  EXPECT_EQ(off.exit_code, 1);
  EXPECT_EQ(off.out, "");
  EXPECT_EQ(off.err, "The group tokens is switched off, so it serves no request. Its keys are charged per token, so it "
                     "turns on only under a daily spending ceiling: set one in US dollars, such as 10 a day, with " +
                         words + " continue --ceiling 10 --pool tokens, then turn the group on with " + words +
                         " project switch tokens on and connect again.\n");
  const ChildResult early = pasted(command_in(off.err, words, "project switch", "tokens on"));
  EXPECT_EQ(early.exit_code, 1);
  EXPECT_EQ(early.err, "Set a daily spending ceiling for the pay-per-token group first: its keys are charged per "
                       "token, and the ceiling is what stops them.\n");
  const ChildResult ceiling = pasted(command_in(off.err, words, "continue --ceiling", "--pool tokens"));
  ASSERT_EQ(ceiling.exit_code, 0) << off.err << ceiling.err;
  const ChildResult on = pasted(command_in(off.err, words, "project switch", "tokens on"));
  ASSERT_EQ(on.exit_code, 0) << on.err;
  EXPECT_EQ(on.out, "The group Pay-per-token keys (id tokens) is on: it serves requests.\n");

  // With no key of the group selected, the step that selects one comes first (unless the
  // monitor's pass, which selects one on its own, came first).
  const ChildResult unselected = tool({"agents", "connect", "claude-code", "--pool", "tokens"});
  if (unselected.exit_code != 0) {
    EXPECT_EQ(unselected.err, "The pay-per-token group tokens has no API key selected: select one with " + words +
                                  " accounts select ID --pool tokens (" + words +
                                  " accounts list shows them), then connect again\n");
  }
  ASSERT_EQ(tool({"accounts", "select", key.find("id")->as_string()}).exit_code, 0);

  // No folder routes to the group yet: its lines carry the agents' key, which reaches the selected
  // key, and say how to get lines that fail over at once.
  const ChildResult on_key = tool({"agents", "connect", "claude-code", "--pool", "tokens"});
  ASSERT_EQ(on_key.exit_code, 0) << on_key.err;
  const ChildResult keyed =
      run_child({"/bin/bash", "-c", on_key.out + R"(printf '%s\n%s\n' "$ANTHROPIC_BASE_URL" "$ANTHROPIC_API_KEY")"}, env());
  ASSERT_EQ(keyed.exit_code, 0) << keyed.err;
  std::istringstream keyed_lines(keyed.out);
  std::string key_base, agents_key;
  std::getline(keyed_lines, key_base);
  std::getline(keyed_lines, agents_key);
  const std::string proxy = "http://127.0.0.1:" + std::to_string(port_);
  ASSERT_EQ(key_base, proxy + "/claude/tokens");
  ASSERT_FALSE(agents_key.empty()) << on_key.out;
  const std::string served = post("/claude/tokens/v1/messages",
                                  "x-api-key: " + agents_key + "\r\nuser-agent: claude-cli/2.1.358 (external, cli)\r\n");
  EXPECT_EQ(status_of(served), 200) << served;
  ASSERT_FALSE(messages().empty());
  EXPECT_EQ(messages().back().headers.first("x-api-key").value_or(""), "sk-ant-api03-paid");
  // A launch of the group's key is no way round: outside the group's folders it is refused.
  EXPECT_EQ(tool({"agents", "launch", "claude-code", "--pool", "tokens", "--dir", folder("elsewhere")}).err,
            "This account belongs to a group. Launch it from one of the group's folders.\n");

  const std::string paid = folder("paid");
  const std::string added = command_in(on_key.out, words, "project edit", "\"$PWD\"");
  ASSERT_EQ(pasted("cd " + shell_quote(paid) + " && " + added).exit_code, 0) << added;
  const ChildResult lines = tool({"agents", "connect", "claude-code", "--pool", "tokens"});
  ASSERT_EQ(lines.exit_code, 0) << lines.err;
  const ChildResult shell = run_child(
      {"/bin/bash", "-c", lines.out + R"(printf '%s\n%s\n%s\n' "$ANTHROPIC_BASE_URL" "$ANTHROPIC_CUSTOM_HEADERS" "$ANTHROPIC_AUTH_TOKEN")"},
      env());
  ASSERT_EQ(shell.exit_code, 0) << shell.err;
  EXPECT_EQ(shell.err, "");
  std::istringstream taken(shell.out);
  std::string base, headers, bearer;
  std::getline(taken, base);
  std::getline(taken, headers);
  std::getline(taken, bearer);
  ASSERT_EQ(base, proxy + "/claude/tokens");
  EXPECT_EQ(headers, "X-Lanternwick-Capability: " + folder_capability(token_, "tokens", read_pool_salts(data()), paid));
  const std::string answered = post(base.substr(proxy.size()) + "/v1/messages",
                                    headers + "\r\nauthorization: Bearer " + bearer +
                                        "\r\nuser-agent: claude-cli/2.1.358 (external, cli)\r\n");
  EXPECT_EQ(status_of(answered), 200) << answered;
  ASSERT_FALSE(messages().empty());
  EXPECT_EQ(messages().back().headers.first("x-api-key").value_or(""), "sk-ant-api03-paid");

  const ChildResult switched_off = tool({"project", "switch", "tokens", "off"});
  ASSERT_EQ(switched_off.exit_code, 0) << switched_off.err;
  EXPECT_EQ(switched_off.out, "The group Pay-per-token keys (id tokens) is switched off: it serves no request until " +
                                  words + " project switch tokens on.\n");
  EXPECT_EQ(tool({"agents", "connect", "claude-code", "--pool", "tokens"}).err,
            "The group tokens is switched off, so it serves no request: turn it on with " + words +
                " project switch tokens on and connect again.\n");
  const ChildResult removal = tool({"project", "remove", "tokens"});
  EXPECT_EQ(removal.exit_code, 1);
  EXPECT_EQ(removal.err, "This group has a spending ceiling. Delete the group in the Lanternwick window, where its "
                         "ceiling goes with it.\n");
  EXPECT_NE(tool({"projects"}).out.find("tokens"), std::string::npos);
}

// Codex in any shell that took the lines `agents connect codex` prints reaches a ChatGPT
// subscription group as Codex, with the capability of the group's folder route; the capability
// itself is never printed.
TEST_F(FolderRoutesServe, CodexConnectLinesTakenByAShellReachTheGroup) {
  ASSERT_EQ(tool({"vault", "use", "file"}).exit_code, 0);
  const std::string id = add_codex_account("gpt", "oauth",
                                           json::write_value(json::Value::string(
                                               R"({"tokens":{"access_token":"codex-plus","account_id":"acct-5",)"
                                               R"("expires_at":4102444800,"id_token":"i","refresh_token":"r"}})")));
  const std::string app = folder("app");
  ASSERT_EQ(save_group("Team", {app}, id).find("pool")->as_string(), "team");
  start();
  fake_->set_fallback("POST", "/backend-api/codex/responses", FakeAnswer::json(200, R"({"id":"resp"})"));
  const ChildResult lines = tool({"agents", "connect", "codex", "--pool", "team"});
  ASSERT_EQ(lines.exit_code, 0) << lines.err;
  const std::string capability = folder_capability(token_, "team", read_pool_salts(data()), app);
  EXPECT_EQ(lines.out.find(capability), std::string::npos) << lines.out;

  const CodexRun run = codex_in_shell(lines.out);
  ASSERT_EQ(run.base, "http://127.0.0.1:" + std::to_string(port_) + "/codex/team/v1") << run.overrides;
  EXPECT_EQ(run.bearer, capability);
  const std::string answered = codex_request(run);
  EXPECT_EQ(status_of(answered), 200) << answered;
  const std::vector<ReceivedRequest> sent = sent_to("/backend-api/codex/responses");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].headers.first("authorization").value_or(""), "Bearer codex-plus");
  EXPECT_EQ(sent[0].headers.first("chatgpt-account-id").value_or(""), "acct-5");
}

// The default group holds no folder, so Codex's lines carry the agents' key there: they are
// printed while the group's selected Codex account is an API key, which that key reaches, and a
// shell that took them reaches it as Codex. The pay-per-token group, which holds only Claude API
// keys, gets no Codex lines: the refusal names the connection that serves Codex instead.
TEST_F(FolderRoutesServe, CodexLinesOnTheDefaultGroupReachItsApiKeyAndThePayPerTokenGroupNamesAnother) {
  ASSERT_EQ(tool({"vault", "use", "file"}).exit_code, 0);
  const std::string key = add_codex_account("OpenAI", "api_key", R"("sk-proj-openai-key")");
  ASSERT_EQ(tool({"accounts", "select", key}).exit_code, 0);
  ASSERT_EQ(answer(tool({"op", "-"}, R"({"operation":"add","label":"Paid","provider":"claude","kind":"api_key",)"
                                     R"("pool":"default","secret":"sk-ant-api03-paid"})"))
                .find("pool")
                ->as_string(),
            "tokens");
  start();
  fake_->set_fallback("POST", "/v1/responses", FakeAnswer::json(200, R"({"id":"resp"})"));
  const ChildResult lines = tool({"agents", "connect", "codex", "--pool", "default"});
  ASSERT_EQ(lines.exit_code, 0) << lines.err;
  const CodexRun run = codex_in_shell(lines.out);
  ASSERT_EQ(run.base, "http://127.0.0.1:" + std::to_string(port_) + "/codex/default/v1") << run.overrides;
  EXPECT_EQ(run.bearer + "\n", tool({"agents", "key"}).out);
  const std::string answered = codex_request(run);
  EXPECT_EQ(status_of(answered), 200) << answered;
  const std::vector<ReceivedRequest> sent = sent_to("/v1/responses");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].headers.first("authorization").value_or(""), "Bearer sk-proj-openai-key");

  const ChildResult tokens = tool({"agents", "connect", "codex", "--pool", "tokens"});
  EXPECT_EQ(tokens.exit_code, 1);
  EXPECT_EQ(tokens.out, "");
  EXPECT_EQ(tokens.err, "The pay-per-token group tokens holds only Claude API keys, so it serves no Codex request: "
                        "connect Codex to the group of its account instead, such as " +
                            std::string(kToolPath) + " --data-dir " + data() + " agents connect codex --pool default\n");
}

// Codex's lines on the default group carry the agents' key, which the proxy keeps on the selected
// key: with that key limited, Codex gets the limit and nothing reaches the good key. The lines
// say so and name the way to a group's own lines, which, followed step by step in a folder, move
// the same request on to the good key at once.
TEST_F(FolderRoutesServe, CodexLinesOnTheAgentsKeyStayOnALimitedKeyAndAGroupsLinesMoveOnAtOnce) {
  ASSERT_EQ(tool({"vault", "use", "file"}).exit_code, 0);
  const std::string limited = add_codex_account("Limited", "api_key", R"("sk-proj-limited")");
  const std::string good = add_codex_account("Good", "api_key", R"("sk-proj-good")");
  ASSERT_EQ(tool({"accounts", "select", limited}).exit_code, 0);
  start();
  const FakeAnswer limit = FakeAnswer::json(429, R"({"error":{"type":"usage_limit_reached","message":"limit"}})");
  fake_->enqueue("POST", "/v1/responses", limit);
  fake_->enqueue("POST", "/v1/responses", limit);
  fake_->set_fallback("POST", "/v1/responses", FakeAnswer::json(200, R"({"id":"resp"})"));
  const std::string words = std::string(kToolPath) + " --data-dir " + data();

  const ChildResult lines = tool({"agents", "connect", "codex", "--pool", "default"});
  ASSERT_EQ(lines.exit_code, 0) << lines.err;
  EXPECT_NE(lines.out.find(
                "\n# failover: these lines carry the agents' key, which stays on the account the group default has "
                "selected: when that account reaches its limit, Codex's requests fail, and Lanternwick selects another "
                "only at its next pass over the accounts (every 30 seconds) after two such failures.\n# A group's own "
                "lines move to its next account at once: make a group of this folder with " + words +
                " project save --name NAME --folder \"$PWD\", share each Codex account with it with " + words +
                " project edit ID --add-account ACCOUNT (ID the id the save names, ACCOUNT the account's id, as " +
                words + " accounts list shows them), select one there with " + words +
                " accounts select ACCOUNT --pool ID, then connect with " + words + " agents connect codex --pool ID.\n"),
            std::string::npos)
      << lines.out;
  EXPECT_EQ(status_of(codex_request(codex_in_shell(lines.out))), 429);
  ASSERT_EQ(sent_to("/v1/responses").size(), 1u);

  const std::string app = folder("app");
  const auto pasted = [&](std::string line, const std::string& account) {
    const std::pair<std::string, std::string> filled[] = {{" NAME", " Mine"}, {" ID", " mine"}, {" ACCOUNT", " " + account}};
    for (const auto& [word, value] : filled) {
      if (const size_t at = line.find(word); at != std::string::npos) line.replace(at, word.size(), value);
    }
    const ChildResult run = run_child({"/bin/bash", "-c", "cd " + shell_quote(app) + " && " + line}, env());
    EXPECT_EQ(run.exit_code, 0) << line << "\n" << run.err;
    return run;
  };
  const std::string note = lines.out.substr(lines.out.find("# A group's own lines"));
  EXPECT_NE(pasted(command_in(note, words, "project save", "\"$PWD\""), "").out.find("its id is mine."),
            std::string::npos);
  pasted(command_in(note, words, "project edit", "ACCOUNT"), limited);
  pasted(command_in(note, words, "project edit", "ACCOUNT"), good);
  pasted(command_in(note, words, "accounts select", "--pool ID"), limited);
  const ChildResult group_lines = pasted(command_in(note, words, "agents connect", "--pool ID"), "");
  EXPECT_EQ(group_lines.out.find("# failover:"), std::string::npos) << group_lines.out;

  EXPECT_EQ(status_of(codex_request(codex_in_shell(group_lines.out))), 200);
  const std::vector<ReceivedRequest> sent = sent_to("/v1/responses");
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[1].headers.first("authorization").value_or(""), "Bearer sk-proj-limited");
  EXPECT_EQ(sent[2].headers.first("authorization").value_or(""), "Bearer sk-proj-good");
}

// The pay-per-token group's lines, asked in a folder another group holds, name that group first
// where they name the step that adds the folder: adding it to the pay-per-token group too would
// leave it in both. Pasted all the same, the step says that the other group still holds the folder.
TEST_F(FolderRoutesServe, APayPerTokenFolderStepInAnotherGroupsFolderNamesThatGroupFirst) {
  ASSERT_EQ(tool({"vault", "use", "file"}).exit_code, 0);
  const std::string app = folder("app");
  save_group("Team", {app}, add_account("team"));
  start();
  const json::Value key = answer(tool({"op", "-"}, R"({"operation":"add","label":"Key","provider":"claude",)"
                                                   R"("kind":"api_key","pool":"default","secret":"sk-ant-api03-paid"})"));
  ASSERT_EQ(tool({"accounts", "select", key.find("id")->as_string()}).exit_code, 0);
  ASSERT_EQ(tool({"continue", "--ceiling", "10", "--pool", "tokens"}).exit_code, 0);
  ASSERT_EQ(tool({"project", "switch", "tokens", "on"}).exit_code, 0);
  const std::string words = std::string(kToolPath) + " --data-dir " + data();
  const auto in_app = [&](const std::string& line) {
    return run_child({"/bin/bash", "-c", "cd " + shell_quote(app) + " && " + line}, env());
  };

  const ChildResult refused = in_app(words + " agents connect claude-code --pool tokens");
  EXPECT_EQ(refused.exit_code, 0) << refused.err;
  EXPECT_NE(refused.out.find("\n# A group's own lines move to its next account at once: this folder is in the group "
                             "team, which serves it: connect it there with " + words +
                             " agents connect claude-code --pool team\n# adding it to the group tokens as well leaves "
                             "it in team, and tokens may then serve it in its place: add it anyway with " + words +
                             " project edit tokens --add-folder \"$PWD\", then connect again.\n"),
            std::string::npos)
      << refused.out;
  const ChildResult there = in_app(command_in(refused.out, words, "agents connect", "--pool team"));
  EXPECT_EQ(there.exit_code, 0) << there.err;

  const ChildResult added = in_app(command_in(refused.out, words, "project edit", "\"$PWD\""));
  ASSERT_EQ(added.exit_code, 0) << added.err;
  EXPECT_TRUE(added.out.ends_with("\nThe group Team (id team) already holds " + app + ".\n")) << added.out;
  const ChildResult again = in_app(command_in(refused.out, words, "project edit", "\"$PWD\""));
  EXPECT_EQ(again.out.find("already holds"), std::string::npos) << again.out;
}

// A group with no folder and no account of the agent's provider: the refusal names the sign-in
// that gives it one, where there is nothing to select yet.
TEST_F(FolderRoutesServe, AGroupWithoutAnAccountOfTheProviderIsToldToSignOneIn) {
  ASSERT_EQ(tool({"vault", "use", "file"}).exit_code, 0);
  const std::string spare = folder("spare");
  op(R"({"operation":"save_project","name":"Spare","folders":[")" + spare + R"("],"account_ids":[]})");
  start();
  const std::string words = std::string(kToolPath) + " --data-dir " + data();
  const ChildResult codex = tool({"agents", "connect", "codex", "--pool", "spare"});
  EXPECT_EQ(codex.exit_code, 1);
  EXPECT_NE(codex.err.find("\nsign one in with " + words + " login begin --provider codex --pool spare, add this "
                           "folder to the group with " + words + " project edit spare --add-folder \"$PWD\", then "
                           "connect again"),
            std::string::npos)
      << codex.err;
  EXPECT_EQ(codex.err.find("accounts select"), std::string::npos) << codex.err;
}

TEST_F(FolderRoutesServe, RotationRewritesTheGroupsFoldersAndTheProxyTakesOnlyTheNewCapability) {
  ASSERT_EQ(tool({"vault", "use", "file"}).exit_code, 0);
  start();
  const std::string id = add_account("one");
  const std::string repo = folder("repo");
  ASSERT_EQ(std::system(("git init -q " + repo).c_str()), 0);
  const std::string a = folder("repo/a"), b = folder("repo/b");
  ASSERT_EQ(save_group("Team", {a, b}, id).find("pool")->as_string(), "team");
  // The start fills the proxy's folder capabilities from the store.
  stop();
  start();
  const std::string old_header = capability_header("team", a);
  EXPECT_EQ(status_of(post("/claude/team/v1/messages", old_header)), 200);
  const size_t before = upstream();

  const json::Value rotated = op(R"({"operation":"rotate_pool_capability","pool":"team"})");
  EXPECT_EQ(json::write_value(*rotated.find("folders_rewritten")), "2") << json::write_value(rotated);
  EXPECT_EQ(rotated.find("note")->as_string(),
            "The old capability is refused now. A Claude Code session already running in one of these folders keeps "
            "the old one until it restarts.");
  const std::string new_header = capability_header("team", a);
  EXPECT_NE(new_header, old_header);
  std::ifstream settings(fs::path(a) / ".claude" / "settings.local.json");
  const std::string settings_text(std::istreambuf_iterator<char>(settings), {});
  EXPECT_NE(settings_text.find("X-Lanternwick-Capability: " + new_header.substr(26, 64)), std::string::npos);
  const std::string bindings = TempDir::read(fs::path(data()) / "claude-bindings.json");
  EXPECT_NE(bindings.find(sha256_hex(new_header.substr(26, 64))), std::string::npos);
  EXPECT_EQ(bindings.find(new_header.substr(26, 64)), std::string::npos);
  const std::string exclude = TempDir::read(fs::path(repo) / ".git" / "info" / "exclude");
  EXPECT_EQ(exclude.find("a/.claude/settings.local.json"), exclude.rfind("a/.claude/settings.local.json"));
  EXPECT_NE(exclude.find("\nb/.claude/settings.local.json\n"), std::string::npos);
  EXPECT_TRUE(logged(R"("event":"capability_rotated","folders":2)", *owner_)) << log();

  EXPECT_EQ(status_of(post("/claude/team/v1/messages", old_header)), 401);
  EXPECT_EQ(status_of(claude_code_in(a)), 200);
  EXPECT_EQ(status_of(claude_code_in(b)), 200);
  EXPECT_EQ(upstream(), before + 2);
}

// A rotation on damaged bindings ends the old capability all the same: op says so beside the
// bindings' own message, and the command line it prints, pasted once the file is mended, rewrites
// the folder.
TEST_F(FolderRoutesServe, ARotationOnDamagedBindingsEndsTheOldCapabilityAndSaysHowToMend) {
  ASSERT_EQ(tool({"vault", "use", "file"}).exit_code, 0);
  start();
  const std::string id = add_account("one");
  const std::string a = folder("a");
  save_group("Team", {a}, id);
  op(R"({"operation":"rotate_pool_capability","pool":"team"})");
  const std::string old_header = capability_header("team", a);
  ASSERT_EQ(status_of(claude_code_in(a)), 200);
  const fs::path bindings = fs::path(data()) / "claude-bindings.json";
  const std::string kept = TempDir::read(bindings);
  ASSERT_TRUE(write_private_file(bindings.string(), "[damaged").ok());

  const std::string said = refusal(R"({"operation":"rotate_pool_capability","pool":"team"})");
  const std::string first = std::string(kBindingsUnreadable) + "\n";
  ASSERT_EQ(said.rfind(first, 0), 0u) << said;
  const std::string own =
      "The group's new capability is in force already, so Claude Code is refused in the folders that still carry the "
      "old one: " + a + ". Mend " + bindings.string() +
      " (chmod 600 when others may read it, or move a damaged file aside); Lanternwick's next pass then rewrites the "
      "folders, or run the rotation again now: ";
  ASSERT_EQ(said.substr(first.size(), own.size()), own) << said;
  EXPECT_EQ(status_of(post("/claude/team/v1/messages", old_header)), 401);
  EXPECT_EQ(status_of(claude_code_in(a)), 401) << "the folder still carries the old capability";

  ASSERT_TRUE(write_private_file(bindings.string(), kept).ok());
  std::string pasted = said.substr(first.size() + own.size());
  pasted = pasted.substr(0, pasted.find('\n'));
  const ChildResult again = run_child({"/bin/sh", "-c", pasted}, env());
  ASSERT_EQ(again.exit_code, 0) << pasted << "\n" << again.err;
  EXPECT_EQ(status_of(claude_code_in(a)), 200);
}

TEST_F(FolderRoutesServe, MigrateMovesAFolderToTheLaunchRouteAndPinTakesItBack) {
  ASSERT_EQ(tool({"vault", "use", "file"}).exit_code, 0);
  start();
  const std::string id = add_account("one");
  const std::string app = folder("app");
  save_group("App", {app}, id);
  op(R"({"operation":"rotate_pool_capability","pool":"app"})");
  const json::Value bound = op(R"(["project_bindings"])");
  EXPECT_EQ(json::write_value(bound), R"({"bindings":[{"base_url":"http://127.0.0.1:)" + std::to_string(port_) +
                                           R"(/claude/app","folder":")" + app + R"(","pool":"app"}]})");

  const json::Value moved = op(R"({"operation":"route_migrate","folders":[")" + app + R"("]})");
  EXPECT_EQ(json::write_value(*moved.find("removed")), "1") << json::write_value(moved);
  EXPECT_NE(TempDir::read(fs::path(data()) / "launch-route.json").find(app), std::string::npos);
  EXPECT_FALSE(fs::exists(fs::path(app) / ".claude" / "settings.local.json")) << "the program had created it";
  EXPECT_EQ(json::write_value(op(R"(["project_bindings"])")), R"({"bindings":[]})");
  EXPECT_TRUE(logged(R"("event":"launch_route_migrate","folders":1,"remaining":0,"removed":1)", *owner_)) << log();

  EXPECT_EQ(json::write_value(op(R"({"operation":"route_pin","all":true})")), R"({"choice":{"all":false,"folders":[]}})");
  EXPECT_FALSE(fs::exists(fs::path(data()) / "launch-route.json"));
  EXPECT_EQ(refusal(R"({"operation":"route_migrate","folders":["relative"]})"), "Give the folder as an absolute path.\n");
}

TEST_F(FolderRoutesServe, AMovedFolderKeepsItsOldCapabilityForTheNewGroupForSevenDays) {
  ASSERT_EQ(tool({"vault", "use", "file"}).exit_code, 0);
  start();
  const std::string one = add_account("one"), two = add_account("two");
  const std::string moved = folder("moved"), stays = folder("stays"), other = folder("other");
  save_group("Alpha", {moved, stays}, one);
  save_group("Beta", {other}, two);
  op(R"({"operation":"rotate_pool_capability","pool":"alpha"})");
  const std::string alpha_header = capability_header("alpha", moved);

  op(R"({"operation":"project_edit","pool":"alpha","remove_folders":[")" + moved + R"("]})");
  op(R"({"operation":"project_edit","pool":"beta","add_folders":[")" + moved + R"("]})");
  op(R"({"operation":"rotate_pool_capability","pool":"beta"})");
  const std::string released = TempDir::read(fs::path(data()) / "released-folders.json");
  EXPECT_NE(released.find(R"("folder":")" + moved + R"(","pool":"alpha")"), std::string::npos) << released;

  // Alpha's old capability is admitted on alpha's route, served by beta's account.
  const size_t before = upstream();
  EXPECT_EQ(status_of(post("/claude/alpha/v1/messages", alpha_header)), 200);
  ASSERT_EQ(upstream(), before + 1);
  const auto sent = messages().back();
  EXPECT_NE(std::string(sent.headers.first("authorization").value_or("")).find("two"), std::string::npos);
  // The moved folder itself now carries beta's route.
  EXPECT_EQ(status_of(claude_code_in(moved)), 200);

  // A week later the record is gone and the capability refused.
  const int64_t week_ago =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() -
      604'800;
  const std::string aged = R"([{"folder":")" + moved + R"(","pool":"alpha","at":)" + std::to_string(week_ago) + "}]";
  ASSERT_TRUE(write_private_file((fs::path(data()) / "released-folders.json").string(), aged).ok());
  op(R"({"operation":"rotate_pool_capability","pool":"beta"})");
  EXPECT_EQ(TempDir::read(fs::path(data()) / "released-folders.json"), "[]");
  EXPECT_EQ(status_of(post("/claude/alpha/v1/messages", alpha_header)), 401);
}

TEST_F(FolderRoutesServe, CodexRouteSwitchesOnAndNamesTheGroups) {
  const fs::path codex_home = dir_ / "home" / "codex-home";
  fs::create_directories(codex_home);
  extra_env_["CODEX_HOME"] = codex_home.string();
  ASSERT_EQ(tool({"vault", "use", "file"}).exit_code, 0);
  start();
  const auto added = answer(tool({"op", "-"}, R"({"operation":"add","label":"cx","provider":"codex","kind":"api_key","pool":"default","secret":"sk-test-codex-key-0001"})"));
  ASSERT_TRUE(added.is_object() && added.find("id")) << json::write_value(added);
  save_group("Codex Team", {folder("cx")}, added.find("id")->as_string());

  const json::Value on = op(R"({"operation":"codex_route","enabled":true})");
  EXPECT_EQ(json::write_value(*on.find("projects")), R"(["Codex Team"])") << json::write_value(on);
  EXPECT_TRUE(on.find("applied")->as_bool());
  EXPECT_TRUE(on.find("on")->as_bool());
  EXPECT_EQ(TempDir::read(fs::path(data()) / "codex-route"), "on\n");
  EXPECT_NE(TempDir::read(codex_home / "config.toml").find("# >>> Orvane Lanternwick: provider (LW-143) >>>"),
            std::string::npos);
  EXPECT_TRUE(logged(R"("event":"codex_route","switch":"on")", *owner_)) << log();

  // Another provider of the person's: the conflict, and the marker is not set.
  ASSERT_EQ(tool({"op", R"({"operation":"codex_route","enabled":false})"}).exit_code, 0);
  std::ofstream(codex_home / "config.toml") << "model_provider = \"openai\"\n";
  EXPECT_NE(refusal(R"({"operation":"codex_route","enabled":true})").find("Codex already uses another model provider"),
            std::string::npos);
  EXPECT_EQ(TempDir::read(fs::path(data()) / "codex-route"), "off\n");
}

TEST_F(FolderRoutesServe, HousekeepingPrunesOldRecordsAndArchivedRunHomes) {
  extra_env_["LANTERNWICK_MONITOR_INTERVAL_SECONDS"] = "1";
  const fs::path launches = fs::path(data()) / "launches";
  fs::create_directories(launches);
  auto age = [](const fs::path& path, int64_t days) {
    fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(24 * days));
  };
  std::ofstream(launches / "abcd-1.json") << "{}";
  std::ofstream(launches / "my_notes.json") << "{}";
  age(launches / "abcd-1.json", 91);
  age(launches / "my_notes.json", 91);
  // Run homes of busy launches of the group web: its home's name, ".run-" and 12 hex digits.
  const fs::path runtimes = fs::path(data()) / "runtimes";
  const std::string archived = "claude-web.run-0000000000a1", unarchived = "claude-web.run-0000000000a2";
  for (const std::string& name : {archived, unarchived}) {
    fs::create_directories(runtimes / name / "projects" / "p");
    std::ofstream(runtimes / name / "projects" / "p" / "t.jsonl") << name;
    age(runtimes / name / "projects" / "p" / "t.jsonl", 2);
    age(runtimes / name, 2);
  }
  fs::create_directories(dir_ / "home" / "Backups" / "transcripts");
  std::ofstream(dir_ / "home" / "Backups" / "transcripts" / "index-a.jsonl")
      << R"({"size":)" << archived.size() << R"(,"plain_sha":")" << sha256_hex(archived) << "\"}\n";

  ASSERT_EQ(tool({"vault", "use", "file"}).exit_code, 0);
  start();
  EXPECT_TRUE(logged(R"("event":"run_homes_pruned")", *owner_)) << log();
  const std::string lines = log();
  EXPECT_NE(lines.find(R"("count":1,"event":"launch_records_pruned")"), std::string::npos) << lines;
  EXPECT_NE(lines.find(R"("count":1,"event":"run_homes_kept","reason":"not_archived")"), std::string::npos) << lines;
  EXPECT_FALSE(fs::exists(launches / "abcd-1.json"));
  EXPECT_TRUE(fs::exists(launches / "my_notes.json"));
  EXPECT_FALSE(fs::exists(runtimes / archived));
  EXPECT_TRUE(fs::exists(runtimes / unarchived));
}

}  // namespace
}  // namespace lanternwick::testing
