#include "proxy/token_step.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/read.hpp>

#include <algorithm>
#include <cctype>

#include <atomic>
#include <thread>

#include "core/accounts/agent_keys.h"
#include "core/limits/paid_request.h"
#include "core/statistics/tally.h"
#include "tests/support/fake_provider.h"
#include "tests/support/store_fixture.h"

namespace lanternwick {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using testing::FakeAnswer;

const char kBody[] = R"({"model":"claude-opus","max_tokens":100,"messages":[{"role":"user","content":"hi"}]})";

// A server that reads one request with its body and then resets the connection unanswered.
class ResettingServer {
 public:
  ResettingServer() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] {
      for (;;) {
        tcp::socket socket(io_);
        boost::system::error_code ec;
        acceptor_.accept(socket, ec);
        if (ec || stopping_) return;
        std::string data;
        size_t head = asio::read_until(socket, asio::dynamic_buffer(data), "\r\n\r\n", ec);
        if (ec) continue;
        std::string lower = data.substr(0, head);
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        size_t at = lower.find("content-length:");
        size_t length = at == std::string::npos ? 0 : std::stoul(lower.substr(at + 15));
        size_t have = data.size() - head;
        if (length > have) asio::read(socket, asio::dynamic_buffer(data), asio::transfer_exactly(length - have), ec);
        ++requests_;
        socket.set_option(asio::socket_base::linger(true, 0), ec);
        socket.close(ec);
      }
    });
  }
  ~ResettingServer() {
    stopping_ = true;
    tcp::socket poke(io_);
    boost::system::error_code ec;
    poke.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
    thread_.join();
  }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int requests() const { return requests_; }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

class TokenStepTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    open();
    RuntimeConfig config;
    config.worker_threads = 1;
    runtime_ = std::move(AsyncRuntime::start(config)).value();
    fake_ = std::make_unique<testing::FakeProvider>(*runtime_);
    HttpClientOptions options;
    options.connect_timeout = 5s;
    options.read_timeout = 20s;
    context_.data_folder = dir_.path();
    context_.openrouter_base = fake_->base_url();
    context_.client = HttpClient::create(options).value();
    context_.store = store_;
    context_.keys = std::make_shared<OpenRouterKeyCache>();
    context_.signals = std::make_shared<SignalPacing>(dir_.path());
    context_.day_spend = [this](int64_t now) {
      EXPECT_EQ(now, clock_.unix_now_secs());
      return spent_.load();
    };
    context_.clock = &clock_;
    ASSERT_TRUE(save_agent_key(*store_, "openrouter", std::nullopt, "sk-or-machine", std::nullopt).ok());
  }
  void TearDown() override {
    fake_.reset();
    runtime_.reset();
  }

  TokenStepRequest request(OverflowSettings settings = {}) {
    TokenStepRequest r;
    r.pool = "default";
    r.headers = HttpHeaders{{"content-type", "application/json"}};
    r.body = std::make_shared<const std::string>(kBody);
    r.client = "claude-code";
    r.settings = std::move(settings);
    return r;
  }

  std::optional<PaidAnswer> run(TokenStepRequest r) {
    return runtime_->block_on(run_token_step(context_, std::move(r))).paid;
  }

  // The kind and status of each recorded capacity signal.
  std::vector<std::pair<std::string, std::optional<uint16_t>>> signals() {
    std::vector<std::pair<std::string, std::optional<uint16_t>>> out;
    for (const Signal& s : read_capacity_signals(testing::TempDir::read(dir_ / kCapacitySignalsFile))) {
      out.emplace_back(s.kind, s.status);
    }
    return out;
  }

  std::unique_ptr<AsyncRuntime> runtime_;
  std::unique_ptr<testing::FakeProvider> fake_;
  TokenStepContext context_;
  std::atomic<uint64_t> spent_{0};
};

TEST_F(TokenStepTest, ServesWithThePaidModelAndOnlyAllowedHeaders) {
  fake_->enqueue(FakeAnswer::json(200, R"({"type":"message"})"));
  TokenStepRequest r = request(OverflowSettings{.decision = OverflowDecision{"me", "release week", 1}});
  r.beta = true;
  r.headers = HttpHeaders{{"Authorization", "Bearer agent-capability"},
                          {"x-api-key", "agent-key"},
                          {"anthropic-beta", "fine-grained, oauth-2025-04-20 ,,tools"},
                          {"User-Agent", "claude-cli/2"},
                          {"user-agent", "second"},
                          {"x-stainless-os", "Linux"},
                          {"Connection", "x-stainless-os"},
                          {"cookie", "c=1"},
                          {"x-lanternwick-launch-group", "g"},
                          {"content-type", "text/plain"}};
  auto paid = run(std::move(r));
  ASSERT_TRUE(paid);
  EXPECT_EQ(paid->answer->status(), 200);
  EXPECT_EQ(paid->facts.at, clock_.unix_now_secs());
  EXPECT_EQ(paid->facts.pool, "default");
  EXPECT_EQ(paid->facts.reason, "no_subscription");
  EXPECT_EQ(paid->facts.model_asked, "claude-opus");
  EXPECT_EQ(paid->facts.model_sent, kDefaultPaidModel);
  EXPECT_EQ(paid->facts.decided_by, "me");
  EXPECT_EQ(paid->facts.decision, "release week");
  EXPECT_EQ(paid->facts.client, "claude-code");
  RequestTallyKey key = token_step_tally_key(paid->facts, "", "");
  EXPECT_EQ(statistics_key({day_text(key.at), key.account, key.pool, key.client, key.folder, key.session}),
            day_text(clock_.unix_now_secs()) + "\topenrouter\tdefault\tclaude-code\t");

  auto sent = fake_->requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].target, "/v1/messages?beta=true");
  EXPECT_EQ(sent[0].body, *add_paid_request_notice(kBody, kDefaultPaidModel).body);
  std::vector<HttpField> forwarded;
  for (const HttpField& f : sent[0].headers.fields()) {
    if (!http_name_equals(f.name, "host") && !http_name_equals(f.name, "content-length")) forwarded.push_back(f);
  }
  EXPECT_EQ(forwarded, (std::vector<HttpField>{{"user-agent", "claude-cli/2"},
                                               {"anthropic-beta", "fine-grained,tools"},
                                               {"content-type", "application/json"},
                                               {"anthropic-version", "2023-06-01"},
                                               {"authorization", "Bearer sk-or-machine"}}));
  EXPECT_EQ(signals(), (std::vector<std::pair<std::string, std::optional<uint16_t>>>{{"tokens_on", std::nullopt}}));
}

TEST_F(TokenStepTest, AgentVersionAndBetaOfOnlyTheOAuthFeature) {
  HttpHeaders upstream = token_step_upstream_headers(
      HttpHeaders{{"anthropic-version", "2024-01-01"}, {"anthropic-beta", "oauth-2025-04-20"}}, "sk-or-x");
  EXPECT_EQ(upstream.first("anthropic-version"), "2024-01-01");
  EXPECT_EQ(upstream.count("anthropic-beta"), 0u);
  EXPECT_EQ(token_step_upstream_headers(HttpHeaders{{"anthropic-beta", "a,\x80"}}, "k").first("anthropic-beta"),
            "a,\x80")
      << "a value beyond visible ASCII passes as it is";
}

TEST_F(TokenStepTest, SecondCandidateAfterAnyAnswerThatIsNoSuccess) {
  struct Case {
    std::vector<int> answers;
    size_t requests;
    std::optional<uint16_t> failed_status;  // none: served
  } cases[] = {
      {{401, 200}, 2, std::nullopt},
      {{503, 200}, 2, std::nullopt},
      {{429, 429}, 2, 429},
      {{500, 429}, 2, 429},
      {{402, 504}, 2, 504},
  };
  int64_t at = clock_.unix_now_secs();
  for (const auto& c : cases) {
    auto fake = std::make_unique<testing::FakeProvider>(*runtime_);
    context_.openrouter_base = fake->base_url();
    for (int status : c.answers) fake->enqueue(FakeAnswer::json(status, "{}"));
    std::filesystem::remove(dir_ / kCapacitySignalsFile);
    clock_.set_unix_secs(at += 1000);  // past the signals' pacing
    auto paid = run(request());
    auto sent = fake->requests();
    ASSERT_EQ(sent.size(), c.requests) << c.answers.front();
    EXPECT_EQ(paid.has_value(), !c.failed_status) << c.answers.front();
    if (c.failed_status) {
      EXPECT_EQ(signals(), (std::vector<std::pair<std::string, std::optional<uint16_t>>>{
                               {"tokens_failed", *c.failed_status}}))
          << c.answers.front();
    } else {
      EXPECT_EQ(paid->facts.model_sent, kFallbackPaidModel);
      EXPECT_EQ(sent[1].headers.first("authorization"), "Bearer sk-or-machine") << "the same key, not read again";
    }
    paid.reset();
  }
}

TEST_F(TokenStepTest, UnauthorizedAnswerEmptiesTheKeyCache) {
  fake_->enqueue(FakeAnswer::json(403, "{}"));
  fake_->enqueue(FakeAnswer::json(429, "{}"));
  EXPECT_FALSE(run(request()));
  const std::string id = current().agent_keys.at(0).id;
  EXPECT_EQ(context_.keys->find(id), std::nullopt);
  fake_->enqueue(FakeAnswer::json(429, "{}"));
  fake_->enqueue(FakeAnswer::json(429, "{}"));
  EXPECT_FALSE(run(request()));
  EXPECT_EQ(context_.keys->find(id), "sk-or-machine") << "a limit keeps the key";
}

TEST_F(TokenStepTest, DailyCeilingRefusesAtTheThreshold) {
  OverflowSettings settings;
  settings.ceiling_cents = 100;
  spent_ = 1'000'000;
  EXPECT_FALSE(run(request(settings)));
  EXPECT_TRUE(fake_->requests().empty());
  EXPECT_EQ(signals(), (std::vector<std::pair<std::string, std::optional<uint16_t>>>{{"tokens_failed", 402}}));
  spent_ = 999'999;
  fake_->enqueue(FakeAnswer::json(200, "{}"));
  EXPECT_TRUE(run(request(settings)));

  // Without a ceiling in the settings, the machine's ceiling in "spend.json" counts.
  dir_.write(kSpendFile, R"({"ceilings":[{"scope":{"kind":"machine"},"cents":300}]})");
  ::chmod((dir_ / kSpendFile).c_str(), 0600);
  spent_ = 3'000'000;
  EXPECT_FALSE(run(request()));
  EXPECT_EQ(fake_->requests().size(), 1u);
}

TEST_F(TokenStepTest, NoKeyOrNoRewritableBodySendsNothing) {
  ASSERT_TRUE(remove_agent_key(*store_, "openrouter", std::nullopt).ok());
  EXPECT_FALSE(run(request()));
  ASSERT_TRUE(save_agent_key(*store_, "openrouter", std::nullopt, "sk-or-machine", std::nullopt).ok());
  TokenStepRequest r = request();
  r.body = std::make_shared<const std::string>(R"({"model":7})");
  clock_.set_unix_secs(clock_.unix_now_secs() + 1000);
  EXPECT_FALSE(run(std::move(r)));
  EXPECT_TRUE(fake_->requests().empty());
  EXPECT_EQ(signals(), (std::vector<std::pair<std::string, std::optional<uint16_t>>>{{"tokens_failed", 0},
                                                                                   {"tokens_failed", 0}}));
}

TEST_F(TokenStepTest, ResetAfterTheBodyWasReadIsNeverSentAgain) {
  ResettingServer server;
  context_.openrouter_base = server.base_url();
  EXPECT_FALSE(run(request()));
  EXPECT_EQ(server.requests(), 1);
  EXPECT_EQ(signals(), (std::vector<std::pair<std::string, std::optional<uint16_t>>>{{"tokens_failed", 0}}));
}

TEST_F(TokenStepTest, UntrustedCertificateIsNeverAccepted) {
  // The fake speaks plain HTTP: a TLS client can never verify it, and nothing is delivered.
  context_.openrouter_base = "https://127.0.0.1:" + std::to_string(fake_->port());
  EXPECT_FALSE(run(request()));
  EXPECT_TRUE(fake_->requests().empty());
}

TEST_F(TokenStepTest, AgentAnswerCarriesAllowedHeadersThroughTheTap) {
  FakeAnswer answer = FakeAnswer::json(200, R"({"ok":true})");
  answer.headers.add("set-cookie", "x=1");
  answer.headers.add("x-ratelimit-remaining-requests", "9");
  fake_->enqueue(answer);
  auto paid = run(request());
  ASSERT_TRUE(paid);
  std::shared_ptr<BodySource> tapped;
  HttpResponse response = paid_answer_response(std::move(*paid), [&](std::shared_ptr<BodySource> body) {
    tapped = body;
    return body;
  });
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.headers.fields(), (std::vector<HttpField>{{"content-type", "application/json"},
                                                               {"x-ratelimit-remaining-requests", "9"}}));
  EXPECT_EQ(response.stream, tapped);
  auto frame = runtime_->block_on(response.stream->next());
  ASSERT_TRUE(frame.ok());
  std::string text;
  append_frame(text, *frame);
  EXPECT_EQ(text, R"({"ok":true})");
}

}  // namespace
}  // namespace lanternwick
