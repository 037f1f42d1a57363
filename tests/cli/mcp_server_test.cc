// `lanternwick mcp` as a launched agent runs it: a real child process spoken to line by line.
#include <gtest/gtest.h>

#include <chrono>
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
  EXPECT_EQ(json::write_value(ask(server, R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})")),
            R"({"jsonrpc":"2.0","id":2,"result":{"tools":[]}})");
  server.close_stdin();
  auto ended = server.wait(std::chrono::seconds(60));
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->exit_code, 0) << ended->err;
  EXPECT_EQ(ended->err, "");
}

TEST_F(McpServer, RefusesWhatItDoesNotServe) {
  struct Case {
    std::string line;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"status"}})",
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

}  // namespace
}  // namespace lanternwick
