// `lanternwick mcp` as a launched agent runs it: a real child process spoken to line by line.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "runtime/control/owner_version.h"
#include "tests/cli/tool_fixture.h"

namespace lanternwick {
namespace {

using testing::ChildProcess;
using testing::Tool;

// The tools that change nothing, which a read-only server offers too, then those that change.
const std::vector<std::string> kReadingTools = {
    "lanternwick_accounts",  "lanternwick_status",   "lanternwick_attention",
    "lanternwick_bugs",      "lanternwick_capacity", "lanternwick_continuity",
    "lanternwick_duty",      "lanternwick_feed",     "lanternwick_forecast",
    "lanternwick_machines",  "lanternwick_remote",   "lanternwick_sessions",
    "lanternwick_sessions_restart_plan",             "lanternwick_sessions_restart_status",
    "lanternwick_usage",     "lanternwick_watchdog"};
const std::vector<std::string> kChangingTools = {
    "lanternwick_app",           "lanternwick_login",          "lanternwick_account_move",
    "lanternwick_account_send",  "lanternwick_ceiling_answer", "lanternwick_dispatch_stop",
    "lanternwick_session_close_copy", "lanternwick_session_continue"};

std::vector<std::string> names_of(const json::Value& tools) {
  std::vector<std::string> names;
  for (const json::Value& tool : tools.items()) names.push_back(tool.find("name")->as_string());
  return names;
}

class McpServer : public Tool {
 protected:
  // Sends one line and waits for the next answer line; the child stays running, as an agent's
  // server does between requests.
  json::Value ask(ChildProcess& server, const std::string& line) {
    server.write_stdin(line + "\n");
    while (true) {
      const std::string out = server.out_so_far();
      const size_t end = out.find('\n', read_);
      if (end != std::string::npos) {
        auto answer = json::read_strict(out.substr(read_, end - read_));
        read_ = end + 1;
        EXPECT_TRUE(answer.ok()) << out;
        return answer.ok() ? *answer : json::Value();
      }
      if (server.wait(std::chrono::milliseconds(0))) {
        ADD_FAILURE() << "the server ended: " << server.err_so_far();
        return json::Value();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  size_t read_ = 0;
};

TEST_F(McpServer, AnswersEachRequestWhileItsInputStaysOpen) {
  ChildProcess server(args({"mcp", "--read-only"}), env());
  json::Value init = ask(server, R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{)"
                                  R"("protocolVersion":"2025-03-26","capabilities":{},"clientInfo":{"name":"t"}}})");
  EXPECT_EQ(json::write_value(init),
            R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-03-26","capabilities":{"tools":)"
            R"({"listChanged":false}},"serverInfo":{"name":"lanternwick","version":")" +
                std::string(kLanternwickVersion) + R"("}}})");
  // A notification gets no answer: the next line read answers the ping that follows it.
  server.write_stdin(R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n");
  EXPECT_EQ(json::write_value(ask(server, R"({"jsonrpc":"2.0","id":"p","method":"ping"})")),
            R"({"jsonrpc":"2.0","id":"p","result":{}})");
  const json::Value listed = ask(server, R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})");
  const json::Value* tools = listed.find("result")->find("tools");
  EXPECT_EQ(json::write_value(tools->items().front()),
            R"({"name":"lanternwick_accounts","description":"The accounts Lanternwick keeps, with their groups and )"
            R"(usage","inputSchema":{"type":"object","properties":{}}})");
  EXPECT_EQ(names_of(*tools), kReadingTools);
  server.close_stdin();
  const testing::ChildResult ended = server.wait();
  EXPECT_EQ(ended.exit_code, 0) << ended.err;
  EXPECT_EQ(ended.err, "");
}

TEST_F(McpServer, RefusesWhatItDoesNotServe) {
  struct Case {
    std::string line;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"status"}})",
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32602,"message":"Unknown tool: status"}})"},
      {R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{}})",
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32602,"message":"Invalid params"}})"},
      {R"({"jsonrpc":"2.0","id":3,"method":"resources/list"})",
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"Method not found"}})"},
      {"not json", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})"},
      {R"({"jsonrpc":"1.0","id":4,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":4,"error":{"code":-32600,"message":"Invalid Request"}})"},
      {R"({"jsonrpc":"2.0","id":5})", R"({"jsonrpc":"2.0","id":5,"error":{"code":-32600,"message":"Invalid Request"}})"},
      {R"({"jsonrpc":"2.0","id":[6],"method":"ping"})",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request"}})"},
      {R"([{"jsonrpc":"2.0","id":7,"method":"ping"}])",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request"}})"},
      {std::string(R"({"jsonrpc":"2.0","id":8,"method":")") + std::string(size_t{1} << 20, 'x') + "\"}",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})"},
  };
  ChildProcess server(args({"mcp"}), env());
  for (const Case& c : cases) {
    EXPECT_EQ(json::write_value(ask(server, c.line)), c.answer) << c.line.substr(0, 80);
  }
  // An unknown notification is still a notification: no answer, and the server goes on.
  server.write_stdin(R"({"jsonrpc":"2.0","method":"tools/call"})" "\n");
  EXPECT_EQ(json::write_value(ask(server, R"({"jsonrpc":"2.0","id":9,"method":"ping"})")),
            R"({"jsonrpc":"2.0","id":9,"result":{}})");
}

// Every tool the program's texts hand an agent is offered, each the operation of its name: it
// answers what the tool's own command answers, and refuses what that command refuses.
TEST_F(McpServer, EachToolRunsTheOperationItIsNamedAfter) {
  ASSERT_EQ(tool({"vault", "use", "file"}).exit_code, 0);
  ChildProcess server(args({"mcp"}), env());
  std::vector<std::string> all = kReadingTools;
  all.insert(all.end(), kChangingTools.begin(), kChangingTools.end());
  EXPECT_EQ(names_of(*ask(server, R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})").find("result")->find("tools")), all);

  const auto call = [&](const std::string& name, const std::string& arguments) {
    return ask(server, R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":")" + name +
                           R"(","arguments":)" + arguments + "}}");
  };
  const json::Value attention = *call("lanternwick_attention", "{}").find("result");
  EXPECT_FALSE(attention.find("isError")->as_bool());
  EXPECT_EQ(json::write_value(*attention.find("structuredContent")), json::write_value(answer(tool({"--json", "attention"}))));
  const struct {
    std::string name, arguments;
    std::vector<std::string> command;
  } refusals[] = {
      {"lanternwick_sessions_restart_status", "{}", {"sessions", "restart", "status"}},
      {"lanternwick_sessions_restart_status", R"({"wave":"w-1"})", {"sessions", "restart", "status", "w-1"}},
      {"lanternwick_dispatch_stop", R"({"launch_id":"l-1","if_gone":true})", {"dispatch", "stop", "--launch-id", "l-1", "--if-gone"}},
  };
  for (const auto& r : refusals) {
    const json::Value result = *call(r.name, r.arguments).find("result");
    EXPECT_TRUE(result.find("isError")->as_bool()) << r.name;
    EXPECT_EQ(result.find("content")->items()[0].find("text")->as_string() + "\n", tool(r.command).err) << r.name;
  }
  // Arguments are the tool's own, of their types; who asks is the server's to say.
  const struct {
    std::string name, arguments, message;
  } invalid[] = {
      {"lanternwick_usage", R"({"id":7})",
       "Invalid params: The arguments do not fit the tool: invalid type: integer `7`, expected a string"},
      {"lanternwick_ceiling_answer", R"({"id":"q","answer":"keep","by":"window"})", "Invalid params: Unknown argument: by"},
      {"lanternwick_sessions", "[]", "Invalid params: The arguments are an object."},
  };
  for (const auto& i : invalid) {
    EXPECT_EQ(json::write_value(*call(i.name, i.arguments).find("error")->find("message")), "\"" + i.message + "\"");
  }
  server.close_stdin();
  server.wait();

  ChildProcess reading(args({"mcp", "--read-only"}), env());
  read_ = 0;
  EXPECT_EQ(json::write_value(ask(reading, R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":)"
                                           R"({"name":"lanternwick_dispatch_stop","arguments":{"launch_id":"l-1"}}})")),
            R"({"jsonrpc":"2.0","id":3,"error":{"code":-32602,"message":"Unknown tool: lanternwick_dispatch_stop"}})");
  reading.close_stdin();
  reading.wait();
}

TEST_F(McpServer, TheAccountsToolAnswersWithoutSecretsAndLeavesItsProof) {
  ASSERT_EQ(tool({"vault", "use", "file"}).exit_code, 0);
  const std::string pasted = "sk-ant-api03-Pasted0Key1Into2The3Label4Field5";
  answer(tool({"op", "-"}, testing::add_operation("Work", testing::claude_sign_in("work"))));
  answer(tool({"op", "-"}, testing::add_operation(pasted, testing::claude_sign_in("second"))));
  EXPECT_NE(tool({"onboard", "--status"}).out.find("[todo] proving_call"), std::string::npos);

  ChildProcess server(args({"mcp"}), env());
  ask(server, R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"clientInfo":{"name":"claude-code"}}})");
  const json::Value called = ask(server, R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":)"
                                         R"({"name":"lanternwick_accounts","arguments":{}}})");
  const std::string text = json::write_value(called);
  const json::Value* result = called.find("result");
  ASSERT_NE(result, nullptr) << text;
  EXPECT_FALSE(result->find("isError")->as_bool()) << text;
  const json::Value* accounts = result->find("structuredContent")->find("accounts");
  ASSERT_EQ(accounts->items().size(), 2u) << text;
  EXPECT_EQ(accounts->items()[0].find("label")->as_string(), "Work");
  EXPECT_EQ(accounts->items()[0].find("pool")->as_string(), "default");
  EXPECT_EQ(result->find("structuredContent")->find("groups")->items().size(), 0u) << text;
  EXPECT_EQ(json::write_value(*result->find("structuredContent")), result->find("content")->items()[0].find("text")->as_string());
  EXPECT_EQ(text.find("sk-ant"), std::string::npos) << text;

  const std::filesystem::path proof = std::filesystem::path(data()) / "mcp-proof.json";
  std::ifstream in(proof);
  auto written = json::read_strict(std::string(std::istreambuf_iterator<char>(in), {}));
  ASSERT_TRUE(written.ok()) << written.message();
  EXPECT_EQ(written->find("client")->as_string(), "claude-code");
  EXPECT_TRUE(written->find("at")->is_integer());
  EXPECT_EQ(std::filesystem::status(proof).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_NE(tool({"onboard", "--status"}).out.find("[done] proving_call: A tool call was answered for claude-code."),
            std::string::npos);
  server.close_stdin();
  server.wait();
}

}  // namespace
}  // namespace lanternwick
