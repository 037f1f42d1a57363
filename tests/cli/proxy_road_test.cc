// The proxy's request path end to end: `lanternwick serve` in a fresh data folder with the file
// vault, accounts added through `lanternwick op`, and a provider played by a small Python server
// on loopback that every upstream base points at.
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <csignal>
#include <fstream>

#include "base/json/json_writer.h"
#include "core/credentials/digest_names.h"
#include "tests/cli/tool_fixture.h"
#include "tests/support/build_paths.h"

namespace lanternwick::testing {
namespace {

namespace asio = boost::asio;

std::string sign_in_with(const std::string& token) {
  return R"({"claudeAiOauth":{"accessToken":")" + token +
         R"(","refreshToken":"sk-ant-ort01-refresh-)" + token + R"(","expiresAt":4102444800000}})";
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// An HTTP/1.1 exchange with "connection: close"; `on_bytes` sees the answer as it grows.
std::string http_exchange(uint16_t port, const std::string& request,
                     const std::function<void(const std::string&)>& on_bytes = {}) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address_v4("127.0.0.1"), port});
  asio::write(socket, asio::buffer(request));
  std::string answer;
  std::array<char, 4096> chunk;
  boost::system::error_code ec;
  while (!ec) {
    size_t n = socket.read_some(asio::buffer(chunk), ec);
    answer.append(chunk.data(), n);
    if (n && on_bytes) on_bytes(answer);
  }
  return answer;
}

int status_of(const std::string& answer) {
  return answer.size() > 12 && answer.rfind("HTTP/1.1 ", 0) == 0 ? std::stoi(answer.substr(9, 3)) : -1;
}

class ProxyRoad : public Tool {
 protected:
  ~ProxyRoad() override {
    if (owner_) {
      owner_->signal(SIGTERM);
      owner_->wait();
    }
  }

  // Starts the Python provider (over TLS with `cert` and `key` when given) and points every
  // upstream base at it.
  std::unique_ptr<ChildProcess> start_fake(const std::string& scheme = "http", const std::string& cert = "",
                                           const std::string& key = "") {
    std::filesystem::create_directories(fake_dir());
    std::vector<std::string> argv = {"/usr/bin/env", "python3", testing::kFakeProviderScript, fake_dir().string()};
    if (!cert.empty()) argv.insert(argv.end(), {"--tls", cert, key});
    auto fake = std::make_unique<ChildProcess>(argv, std::map<std::string, std::string>{});
    while (!std::filesystem::exists(fake_dir() / "port")) {
      if (fake->wait(std::chrono::milliseconds(0))) {
        ADD_FAILURE() << "the fake provider did not start: " << fake->err_so_far();
        return fake;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const std::string base = scheme + "://127.0.0.1:" + read_file(fake_dir() / "port");
    for (const char* name : {"LANTERNWICK_CLAUDE_BASE", "LANTERNWICK_CHATGPT_BASE", "LANTERNWICK_OPENAI_BASE"}) {
      extra_env_[name] = base;
    }
    return fake;
  }
  std::filesystem::path fake_dir() const { return dir_.path() / "fake"; }

  void serve_with_file_vault() {
    ASSERT_EQ(tool({"vault", "use", "file"}).exit_code, 0);
    owner_ = serve();
    auto record = json::read_strict(read_file(std::filesystem::path(data()) / "proxy.json"));
    ASSERT_TRUE(record.ok());
    uint64_t port = 0;
    ASSERT_TRUE(record->find("port")->get_u64(port));
    port_ = static_cast<uint16_t>(port);
    token_ = record->find("token")->as_string();
  }

  std::string add_account(const std::string& label, const std::string& token) {
    auto added = answer(tool({"op", "-"}, R"({"operation":"add","label":")" + label +
                                             R"(","provider":"claude","kind":"oauth","pool":"default","secret":)" +
                                             json::write_value(json::Value::string(sign_in_with(token))) + "}"));
    return added.is_object() && added.find("id") ? added.find("id")->as_string() : "";
  }

  std::string post(const std::string& path, const std::string& extra_headers, const std::string& body = "{}",
                   const std::function<void(const std::string&)>& on_bytes = {}) {
    return http_exchange(port_,
                    "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n" + extra_headers +
                        "content-type: application/json\r\ncontent-length: " + std::to_string(body.size()) +
                        "\r\nconnection: close\r\n\r\n" + body,
                    on_bytes);
  }
  std::string bearer() const { return "authorization: Bearer " + token_ + "\r\n"; }

  std::vector<json::Value> upstream_requests() {
    std::vector<json::Value> out;
    std::ifstream in(fake_dir() / "requests.jsonl");
    for (std::string line; std::getline(in, line);) {
      auto v = json::read_strict(line);
      if (v.ok()) out.push_back(*v);
    }
    return out;
  }
  static std::vector<std::string> header_values(const json::Value& request, const std::string& name) {
    std::vector<std::string> out;
    for (const auto& pair : request.find("headers")->items()) {
      if (pair.items()[0].as_string() == name) out.push_back(pair.items()[1].as_string());
    }
    return out;
  }

  std::unique_ptr<ChildProcess> owner_;
  uint16_t port_ = 0;
  std::string token_;
};

TEST_F(ProxyRoad, StreamsTheAccountsAnswerAndFailsOverOnceOnARateLimit) {
  auto fake = start_fake();
  serve_with_file_vault();
  // The group's first request selects its only account, whose answers are rate limits; with no
  // other account the limit reaches the agent.
  const std::string limited = add_account("Limited", "sk-ant-oat01-limited-one");
  ASSERT_FALSE(limited.empty());
  EXPECT_EQ(status_of(post("/claude/default/v1/messages", bearer())), 429);
  const std::string second = add_account("Second", "sk-ant-oat01-second");
  ASSERT_FALSE(second.empty());

  // One rate limit fails over to the other account, whose answer streams frame by frame: the
  // first event is here before the provider writes the last one.
  bool first_before_last = false;
  const std::string streamed =
      post("/claude/default/v1/messages", bearer() + "authorization: Bearer agent-own\r\nx-lanternwick-launch-group: default\r\n"
                                          "anthropic-beta: tools-2024\r\nuser-agent: claude-cli/2.0\r\n",
           R"({"model":"claude-sonnet-4-5","max_tokens":10})", [&](const std::string& so_far) {
             if (!std::filesystem::exists(fake_dir() / "go") && so_far.find("message_start") != std::string::npos) {
               first_before_last = so_far.find("message_stop") == std::string::npos;
               std::ofstream(fake_dir() / "go") << "go";
             }
           });
  EXPECT_EQ(status_of(streamed), 200) << streamed;
  EXPECT_TRUE(first_before_last) << streamed;
  EXPECT_NE(streamed.find("message_stop"), std::string::npos);
  EXPECT_EQ(streamed.find("set-cookie"), std::string::npos);

  auto sent = upstream_requests();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(header_values(sent[1], "authorization"), std::vector<std::string>{"Bearer sk-ant-oat01-limited-one"});
  EXPECT_EQ(header_values(sent[2], "authorization"), std::vector<std::string>{"Bearer sk-ant-oat01-second"});
  EXPECT_EQ(header_values(sent[2], "anthropic-beta"), std::vector<std::string>{"tools-2024,oauth-2025-04-20"});
  for (const auto& request : sent) {
    const std::string sent_text = json::write_value(request);
    EXPECT_EQ(sent_text.find(token_), std::string::npos);
    EXPECT_EQ(sent_text.find("x-lanternwick"), std::string::npos);
    EXPECT_EQ(sent_text.find("agent-own"), std::string::npos);
  }

  // The isolated session's own route never fails over.
  const std::string isolated = post("/claude/default/account/" + limited + "/v1/messages",
                                    "authorization: Bearer " + account_digest_name(token_, limited) + "\r\n");
  EXPECT_EQ(status_of(isolated), 429) << isolated;
  EXPECT_EQ(upstream_requests().size(), 4u);

  // Refusals before any account is chosen.
  EXPECT_NE(post("/claude/default/v1/messages", "").find("Local capability required."), std::string::npos);
  EXPECT_EQ(status_of(http_exchange(port_, "POST /claude/default/v1/messages HTTP/1.1\r\nHost: localhost:" +
                                          std::to_string(port_) + "\r\n" + bearer() +
                                          "content-length: 2\r\nconnection: close\r\n\r\n{}")),
            403);
  EXPECT_EQ(status_of(post("/claude/default/v1/messages", bearer() + "upgrade: websocket\r\n")), 501);
  EXPECT_EQ(upstream_requests().size(), 4u);

  owner_->signal(SIGTERM);
  owner_->wait();
  owner_.reset();
  const auto snapshot = json::read_strict(read_file(std::filesystem::path(data()) / "accounts.json"));
  ASSERT_TRUE(snapshot.ok());
  const std::string stored = json::write_value(*snapshot);
  size_t rate_limited = 0;
  for (size_t at = stored.find("\"rate_limited\""); at != std::string::npos; at = stored.find("\"rate_limited\"", at + 1)) {
    ++rate_limited;
  }
  EXPECT_EQ(rate_limited, 3u);  // the lone account's, the failover's and the isolated route's

  // The streamed answer's tokens and cost were counted and saved at the stop.
  const auto statistics = json::read_strict(read_file(std::filesystem::path(data()) / "statistics.json"));
  ASSERT_TRUE(statistics.ok());
  bool counted = false;
  for (const auto& [key, tally] : statistics->find("tallies")->members()) {
    if (key.find(second) == std::string::npos) continue;
    uint64_t input = 0, output = 0, cost = 0;
    tally.find("input_tokens")->get_u64(input);
    tally.find("output_tokens")->get_u64(output);
    tally.find("cost_micros")->get_u64(cost);
    counted = input == 1200 && output == 300 && cost > 0;
  }
  EXPECT_TRUE(counted) << json::write_value(*statistics);

  // The capability token and the accounts' tokens are nowhere but in the vault and "proxy.json".
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_.path())) {
    if (!entry.is_regular_file() || entry.path().string().find(fake_dir().string()) == 0) continue;
    if (entry.path().filename() == "proxy.json" || entry.path().parent_path().filename() == "vault-files") continue;
    const std::string text = read_file(entry.path());
    EXPECT_EQ(text.find(token_), std::string::npos) << entry.path();
    EXPECT_EQ(text.find("sk-ant-oat01"), std::string::npos) << entry.path();
  }
}

TEST_F(ProxyRoad, APayPerTokenRequestInFlightHoldsNothingAgainstTheCeiling) {
  auto fake = start_fake();
  serve_with_file_vault();
  auto added = answer(tool({"op", "-"}, R"({"operation":"add","label":"Key","provider":"claude","kind":"api_key",)"
                                        R"("pool":"default","secret":"sk-ant-api03-e2e-key"})"));
  ASSERT_TRUE(added.is_object() && added.find("pool")) << json::write_value(added);
  ASSERT_EQ(added.find("pool")->as_string(), "tokens");
  // The pay-per-token group starts off and goes on only under a daily ceiling of its own, set as a
  // person sets it from the tool; then its key is selected.
  const std::string switch_on = R"({"operation":"group_switch","pool":"tokens","on":true})";
  const ChildResult refused = tool({"op", "-"}, switch_on);
  EXPECT_NE(refused.exit_code, 0);
  EXPECT_NE(refused.err.find("Set a daily spending ceiling for the pay-per-token group first"), std::string::npos)
      << refused.out << refused.err;
  ASSERT_EQ(tool({"continue", "--ceiling", "1", "--pool", "tokens"}).exit_code, 0);
  const json::Value on = answer(tool({"op", "-"}, switch_on));
  ASSERT_TRUE(on.is_object() && on.find("tokens") && !on.find("off")) << json::write_value(on);
  ASSERT_EQ(tool({"op", "-"}, R"({"operation":"select","provider":"claude","pool":"tokens","id":")" +
                                  added.find("id")->as_string() + "\"}")
                .exit_code,
            0);

  // $0.60 each at most (8,000 output tokens at $75 a million, and a few input bytes); the ceiling is $1.
  const std::string body = R"({"model":"claude-opus-4-1","max_tokens":8000})";
  std::atomic<bool> streaming{false};
  std::atomic<bool> answered{false};
  std::string first;
  std::thread in_flight([&] {
    first = post("/claude/tokens/v1/messages", bearer(), body, [&](const std::string& so_far) {
      if (so_far.find("message_start") != std::string::npos) streaming = true;
    });
    answered = true;
  });
  while (!streaming && !answered) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!streaming) {
    std::ofstream(fake_dir() / "go") << "go";
    in_flight.join();
    FAIL() << "the first request did not stream: " << first;
  }
  const std::string second = post("/claude/tokens/v1/messages", bearer(), body);
  std::ofstream(fake_dir() / "go") << "go";
  in_flight.join();
  // The ceiling is weighed against the spend recorded so far, which the first has not yet added to.
  EXPECT_EQ(status_of(first), 200) << first;
  EXPECT_EQ(status_of(second), 200) << second;
  const auto sent = upstream_requests();
  ASSERT_EQ(sent.size(), 2u);
  for (const auto& request : sent) {
    EXPECT_EQ(header_values(request, "x-api-key"), std::vector<std::string>{"sk-ant-api03-e2e-key"});
  }
}

TEST_F(ProxyRoad, APaidRequestThatMayHaveBeenChargedIsNeverSentAgain) {
  auto fake = start_fake();
  serve_with_file_vault();
  // A Claude API key leaves "default" without an account; its stored secret, copied, is the
  // OpenRouter key every group may use. The overflow settings let "default" go to paid tokens.
  auto added = answer(tool({"op", "-"}, R"({"operation":"add","label":"Key","provider":"claude","kind":"api_key",)"
                                        R"("pool":"default","secret":"sk-ant-api03-reset-me"})"));
  ASSERT_TRUE(added.is_object() && added.find("id"));
  owner_->signal(SIGTERM);
  owner_->wait();
  const std::filesystem::path folder(data());
  const std::string key_id = "00000000-0000-4000-8000-000000000077";
  std::filesystem::copy_file(folder / "vault-files" / added.find("id")->as_string(), folder / "vault-files" / key_id);
  const auto accounts = folder / "accounts.json";
  std::string stored = read_file(accounts);
  const size_t snapshot = stored.find(R"("snapshot":{)");
  ASSERT_NE(snapshot, std::string::npos) << stored;
  stored.insert(snapshot + 12, R"("agent_keys":[{"service":"openrouter","id":")" + key_id + R"(","saved_at":1}],)");
  std::ofstream(accounts, std::ios::trunc) << stored;
  std::ofstream(folder / "overflow.json") << R"({"on":true,"decision":{"by":"test","reason":"no subscription left","at":1}})";
  std::filesystem::permissions(folder / "overflow.json",
                               std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  owner_ = serve();

  const std::string refused = post("/claude/default/v1/messages", bearer(), R"({"model":"claude-opus-4-1","max_tokens":10})");
  EXPECT_EQ(status_of(refused), 409) << refused;
  EXPECT_NE(refused.find("Select a usable account in this pool first."), std::string::npos) << refused;
  auto sent = upstream_requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].find("path")->as_string(), "/openrouter/v1/messages");
}

TEST_F(ProxyRoad, AProviderBehindAnUntrustedCertificateIsRefusedAndNotTriedAgain) {
  const auto certs = dir_.path() / "certs";
  std::filesystem::create_directories(certs);
  const std::string ca_key = (certs / "ca.key").string(), ca = (certs / "ca.pem").string();
  const std::string key = (certs / "server.key").string(), csr = (certs / "server.csr").string();
  const std::string cert = (certs / "server.pem").string(), ext = (certs / "ext.cnf").string();
  std::ofstream(ext) << "subjectAltName=IP:127.0.0.1\n";
  const std::vector<std::vector<std::string>> steps = {
      {"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key, "-out", ca, "-days", "2",
       "-subj", "/CN=Untrusted Test CA"},
      {"/usr/bin/openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr, "-subj", "/CN=127.0.0.1"},
      {"/usr/bin/openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial", "-out", cert, "-days",
       "2", "-extfile", ext},
  };
  for (const auto& step : steps) {
    auto made = run_child(step, {});
    ASSERT_EQ(made.exit_code, 0) << made.err;
  }
  auto fake = start_fake("https", cert, key);
  serve_with_file_vault();
  ASSERT_FALSE(add_account("One", "sk-ant-oat01-one").empty());
  ASSERT_FALSE(add_account("Two", "sk-ant-oat01-two").empty());

  const std::string refused = post("/claude/default/v1/messages", bearer());
  EXPECT_EQ(status_of(refused), 502) << refused;
  EXPECT_NE(refused.find("Provider connection failed. Request was not replayed."), std::string::npos);
  EXPECT_TRUE(upstream_requests().empty());
  EXPECT_FALSE(read_file(fake_dir() / "connections").empty());

  // One attempt and no failover: the proxy records each account it could not reach. The fake's
  // own count of connections cannot tell, since the usage checks of both accounts reach it too.
  owner_->signal(SIGTERM);
  owner_->wait();
  owner_.reset();
  const auto store = json::read_strict(read_file(std::filesystem::path(data()) / "accounts.json"));
  ASSERT_TRUE(store.ok());
  std::vector<std::string> unreachable;
  for (const json::Value& event : store->find("snapshot")->find("events")->items()) {
    const json::Value* detail = event.find("detail");
    if (event.find("action")->as_string() == "request" && detail && detail->as_string() == "network_error") {
      unreachable.push_back(event.find("account_id")->as_string());
    }
  }
  EXPECT_EQ(unreachable.size(), 1u) << json::write_value(*store);
}

}  // namespace
}  // namespace lanternwick::testing
