// The `lanternwick` tool end to end: real processes on a fresh data folder.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <csignal>
#include <fstream>
#include <sys/stat.h>
#include <sys/wait.h>

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "core/store/account_store.h"
#include "runtime/control/control_file.h"
#include "tests/cli/tool_fixture.h"
#include "tests/support/foreign_user.h"

namespace lanternwick {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using testing::ChildProcess;
using testing::ChildResult;
using testing::kClaudeSignIn;
using testing::Tool;

bool online(const json::Value& status) {
  const json::Value* v = status.is_object() ? status.find("online") : nullptr;
  return v && v->is_bool() && v->as_bool();
}

int raw_status(uint16_t port, const std::string& request) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address_v4("127.0.0.1"), port});
  asio::write(socket, asio::buffer(request));
  boost::beast::flat_buffer buffer;
  http::response<http::string_body> res;
  boost::system::error_code ec;
  http::read(socket, buffer, res, ec);
  return ec ? -1 : static_cast<int>(res.result_int());
}

TEST_F(Tool, ServeAnswersOwnsTheStoreAndStopsInOrder) {
  ASSERT_EQ(tool({"vault", "use", "file"}).exit_code, 0);
  auto owner = serve();

  // The descriptor is a private capability in a private folder.
  struct stat st {};
  ASSERT_EQ(::stat((std::filesystem::path(data()) / kControlFileName).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(data().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const OwnerLookup found = find_control_owner(data());
  const std::string token = found.descriptor.token;

  EXPECT_TRUE(online(answer(tool({"op", R"({"operation":"status"})"}))));
  EXPECT_TRUE(answer(tool({"op", R"(["snapshot"])"})).is_object());

  auto added = answer(tool({"op", "-"}, std::string(R"({"operation":"add","label":"Work","provider":"claude",)") +
                                             R"("kind":"oauth","pool":"default","secret":)" +
                                             json::write_value(json::Value::string(kClaudeSignIn)) + "}"));
  ASSERT_TRUE(added.is_object());
  const std::string id = added.find("id")->as_string();
  EXPECT_NE(tool({"op", R"(["snapshot"])"}).out.find(id), std::string::npos);
  // A secret never travels as an argument.
  EXPECT_EQ(tool({"op", R"({"operation":"add","label":"x","provider":"claude","kind":"oauth","pool":"default","secret":"s"})"})
                .exit_code,
            1);
  auto refused = tool({"--json", "vault", "use", "native"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.out.rfind(R"({"ok":false,"error":")", 0), 0u) << refused.out;

  // The channel's gates, on the real owner.
  const std::string host = found.descriptor.address;
  const std::string challenge(64, 'a');
  const std::string op = R"({"operation":"status"})";
  auto control = [&](const std::string& token_text, const std::string& host_text, const std::string& extra,
                     const std::string& body) {
    return "POST /v1/control HTTP/1.1\r\nHost: " + host_text + "\r\nAuthorization: Bearer " + token_text + "\r\n" +
           extra + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  EXPECT_EQ(raw_status(found.port, control(std::string(64, '0'), host, "", op)), 401);
  EXPECT_EQ(raw_status(found.port, control(token, "localhost:" + std::to_string(found.port), "", op)), 403);
  EXPECT_EQ(raw_status(found.port, control(token, host, "Origin: http://a\r\n", op)), 403);
  EXPECT_EQ(raw_status(found.port, "GET /v1/hello HTTP/1.1\r\nHost: " + host + "\r\nx-lanternwick-challenge: " +
                                       challenge.substr(1) + "\r\n\r\n"),
            400);
  EXPECT_EQ(raw_status(found.port, control(token, host, "", R"({"operation":"nope"})")), 400);
  EXPECT_EQ(raw_status(found.port, control(token, host, "", op)), 200);

  // Connections that never send a request do not keep a client out.
  asio::io_context io;
  std::vector<asio::ip::tcp::socket> idle;
  for (int i = 0; i < 65; ++i) {
    idle.emplace_back(io);
    idle.back().connect({asio::ip::make_address_v4("127.0.0.1"), found.port});
  }
  EXPECT_TRUE(online(answer(tool({"status", "--json"}))));
  idle.clear();

  // A second owner of the same folder is refused.
  auto second = tool({"serve"});
  EXPECT_NE(second.exit_code, 0);
  EXPECT_NE(second.err.find("in use by another Lanternwick"), std::string::npos) << second.err;

  const auto asked = std::chrono::steady_clock::now();
  owner->signal(SIGTERM);
  auto ended = owner->wait(std::chrono::seconds(10));
  ASSERT_TRUE(ended.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(8));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(data()) / kControlFileName));
  const std::string lines = log();
  EXPECT_NE(lines.find(R"("outcome":"drained")"), std::string::npos) << lines;
  EXPECT_NE(lines.find("owner_stopped"), std::string::npos);
  EXPECT_EQ(lines.find(token), std::string::npos);

  // No owner now: the tool runs the operation itself, on the same store.
  auto local = answer(tool({"op", R"({"operation":"status"})"}));
  EXPECT_FALSE(online(local));
  EXPECT_NE(tool({"op", R"(["snapshot"])"}).out.find(id), std::string::npos);
  EXPECT_EQ(tool({"vault", "use", "native"}).exit_code, 1);  // accounts exist
}

json::Value proxy_record(const std::string& data) {
  std::ifstream in(std::filesystem::path(data) / "proxy.json");
  auto value = json::read_strict(std::string(std::istreambuf_iterator<char>(in), {}));
  return value.ok() ? *value : json::Value();
}

TEST_F(Tool, ServeRunsTheProxyOnItsSavedPortAndToken) {
  ASSERT_EQ(tool({"vault", "use", "file"}).exit_code, 0);
  auto owner = serve();
  const auto record = proxy_record(data());
  ASSERT_TRUE(record.is_object());
  uint64_t port = 0;
  ASSERT_TRUE(record.find("port")->get_u64(port));
  const std::string token = record.find("token")->as_string();
  EXPECT_EQ(json::write_value(record),
            R"({"protocol":1,"port":)" + std::to_string(port) + R"(,"token":")" + token + "\"}");
  EXPECT_EQ(token.size(), 64u);
  struct stat st {};
  ASSERT_EQ(::stat((std::filesystem::path(data()) / "proxy.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const std::string address = "127.0.0.1:" + std::to_string(port);
  auto status = answer(tool({"op", R"({"operation":"status"})"}));
  ASSERT_TRUE(status.find("proxy_address") && status.find("proxy_address")->is_string());
  EXPECT_EQ(status.find("proxy_address")->as_string(), address);
  EXPECT_EQ(raw_status(static_cast<uint16_t>(port),
                       "GET /claude/default/api/hello HTTP/1.1\r\nHost: " + address + "\r\nConnection: close\r\n\r\n"),
            200);
  const bool as_root = ::geteuid() == 0;
  if (as_root) {
    EXPECT_EQ(testing::exchange_as_user(static_cast<uint16_t>(port), testing::kNobodyUser,
                                        "GET /claude/default/api/hello HTTP/1.1\r\nHost: " + address + "\r\n\r\n"),
              testing::ForeignOutcome::orderly_end);
  }

  owner->signal(SIGTERM);
  ASSERT_TRUE(owner->wait(std::chrono::seconds(10)).has_value());
  std::string lines = log();
  EXPECT_NE(lines.find(R"("proxy_port":)" + std::to_string(port)), std::string::npos) << lines;
  if (as_root) EXPECT_NE(lines.find(R"("proxy_refused_foreign_user")"), std::string::npos) << lines;
  EXPECT_EQ(lines.find(token), std::string::npos);

  // The next run comes back on the same address with the same token.
  owner = serve();
  EXPECT_EQ(proxy_record(data()), record);
  EXPECT_EQ(answer(tool({"op", R"({"operation":"status"})"})).find("proxy_address")->as_string(), address);
  owner->signal(SIGTERM);
  ASSERT_TRUE(owner->wait(std::chrono::seconds(10)).has_value());
}

TEST_F(Tool, WithoutAnOwnerEachCaseRunsHere) {
  ASSERT_EQ(tool({"vault", "use", "file"}).exit_code, 0);
  // No descriptor.
  EXPECT_FALSE(online(answer(tool({"--json", "status"}))));
  // A descriptor of a process that is gone.
  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  ControlDescriptor stale{1, "127.0.0.1:9", std::string(64, 'a'), gone};
  ASSERT_TRUE(write_control_descriptor(data(), stale).ok());
  EXPECT_FALSE(online(answer(tool({"op", R"({"operation":"status"})"}))));
  // A live process, but nothing listens on the port.
  asio::io_context io;
  asio::ip::tcp::acceptor closed(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
  const uint16_t port = closed.local_endpoint().port();
  closed.close();
  ControlDescriptor refused{1, "127.0.0.1:" + std::to_string(port), std::string(64, 'a'), ::getpid()};
  ASSERT_TRUE(write_control_descriptor(data(), refused).ok());
  EXPECT_FALSE(online(answer(tool({"op", R"({"operation":"status"})"}))));
}

TEST_F(Tool, GrammarAndDataFolderRefusals) {
  const struct {
    std::vector<std::string> argv;
    std::string message;
  } cases[] = {
      {{LANTERNWICK_TOOL, "frobnicate"}, "Invalid arguments. Run lanternwick --help."},
      {{LANTERNWICK_TOOL, "vault", "use", "cloud"}, "Invalid arguments. Run lanternwick --help."},
      {{LANTERNWICK_TOOL, "--data-dir", "relative/dir", "status"}, "Account storage path must be absolute"},
  };
  for (const auto& c : cases) {
    auto r = testing::run_child(c.argv, env());
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, c.message + "\n");
  }
  auto help = testing::run_child({LANTERNWICK_TOOL, "--help"}, env());
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.out.find("serve"), std::string::npos);
}

TEST_F(Tool, VaultChoiceWaitsWhileAnotherInstanceHoldsTheStore) {
  auto held = open_account_store(data(), std::make_shared<MemoryCredentialStorage>());
  ASSERT_TRUE(held.ok()) << held.message();
  auto refused = tool({"vault", "use", "file"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err,
            "Another Lanternwick owns this data folder's account store (the app or 'lanternwick serve'). Stop it, "
            "then choose the sign-in store.\n");
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(data()) / "vault.json"));
}

TEST_F(Tool, ASilentConnectionIsClosedAfterTheHeaderLimit) {
  auto owner = serve();
  const OwnerLookup found = find_control_owner(data());
  asio::io_context io;
  asio::ip::tcp::socket silent(io);
  silent.connect({asio::ip::make_address_v4("127.0.0.1"), found.port});
  const auto connected = std::chrono::steady_clock::now();
  char byte;
  boost::system::error_code ec;
  EXPECT_EQ(asio::read(silent, asio::buffer(&byte, 1), ec), 0u);  // closed, without an answer
  EXPECT_EQ(ec, asio::error::eof);
  const auto waited = std::chrono::steady_clock::now() - connected;
  EXPECT_GE(waited, std::chrono::milliseconds(9'900));
  EXPECT_LT(waited, std::chrono::seconds(15));
}

TEST_F(Tool, NativeStoreWithoutASessionBusAnswersWithTheNextStep) {
  extra_env_["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (dir_ / "no-bus").string();
  auto owner = serve();  // no vault.json: this computer's own store, and no session bus to reach it
  auto r = tool({"op", "-"}, std::string(R"({"operation":"add","label":"Work","provider":"claude",)") +
                                 R"("kind":"oauth","pool":"default","secret":)" +
                                 json::write_value(json::Value::string(kClaudeSignIn)) + "}");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("no session bus or no Secret Service"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("lanternwick vault use file"), std::string::npos) << r.err;
  EXPECT_TRUE(online(answer(tool({"op", R"({"operation":"status"})"}))));
}

}  // namespace
}  // namespace lanternwick
