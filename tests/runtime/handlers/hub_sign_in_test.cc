#include "runtime/handlers/hub_sign_in.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <utility>

#include "base/base64.h"
#include "base/digest.h"
#include "base/json/json_writer.h"
#include "core/accounts/account_credentials.h"
#include "core/hub/hub_connection.h"
#include "runtime/handlers/hub_callback.h"
#include "runtime/handlers/hub_tokens.h"
#include "tests/support/build_paths.h"
#include "tests/support/child_process.h"
#include "tests/support/fake_provider.h"
#include "tests/support/never_alive.h"
#include "tests/support/store_fixture.h"

namespace lanternwick {
namespace {

using testing::FakeAnswer;

constexpr char kTokenPath[] = "/v1/app-tokens/token";
constexpr char kOrganizationsPath[] = "/v1/me/organizations";
constexpr char kTwoRows[] =
    R"({"organizations":[{"orgId":"h1","name":"Acme"},{"orgId":"h2","name":"Beta"}]})";
constexpr char kAccess[] = "access-token-secret";
constexpr char kRefresh[] = "refresh-token-secret";

std::vector<std::pair<std::string, std::string>> query_pairs(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    const size_t eq = piece.find('=');
    const std::string name(piece.substr(0, eq));
    pairs.emplace_back(name, *query_param(piece, name));
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
  }
  return pairs;
}

std::vector<std::string> names_of(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::vector<std::string> names;
  for (const auto& pair : pairs) names.push_back(pair.first);
  return names;
}

std::string value_of(const std::vector<std::pair<std::string, std::string>>& pairs, const std::string& name) {
  for (const auto& pair : pairs) {
    if (pair.first == name) return pair.second;
  }
  return "";
}

class HubSignInTest : public testing::StoreTest {
 protected:
  HubSignInTest() {
    RuntimeConfig config;
    config.worker_threads = 2;
    runtime_ = std::move(AsyncRuntime::start(config)).value();
    fake_ = std::make_unique<testing::FakeProvider>(*runtime_);
    open();
    state_ = std::make_shared<RuntimeState>(store_, dir_.path());
    EXPECT_TRUE(log_.install(LogSettings{.folder = dir_.path() / "logs"}));
    options_.open_browser = [this](const std::string& address) {
      browser_ = std::make_unique<testing::ChildProcess>(
          std::vector<std::string>{std::string(testing::kStandInsDir) + "/xdg-open", address},
          std::map<std::string, std::string>{{"LANTERNWICK_TEST_BROWSER", mode_},
                                             {"LANTERNWICK_TEST_BROWSER_RECORD", record_path().string()}});
      return Status{};
    };
  }

  std::filesystem::path record_path() const { return dir_.path() / "browser.txt"; }
  std::string read_file(const std::filesystem::path& path) const {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // What the browser stand-in saw and got, once it has ended.
  std::string browser_record() {
    if (browser_) browser_->wait();
    return read_file(record_path());
  }
  std::string opened_address() {
    const std::string record = browser_record();
    const size_t start = record.find("opened ");
    return start == std::string::npos ? "" : record.substr(start + 7, record.find('\n', start) - start - 7);
  }

  // The base the connect is given: the stand-in's address with trailing slashes.
  std::string hub_address() const { return fake_->base_url() + "//"; }

  std::future<Result<json::Value>> connect() { return connect_to(hub_address()); }
  std::future<Result<json::Value>> connect_to(std::string base) {
    auto promise = std::make_shared<std::promise<Result<json::Value>>>();
    auto future = promise->get_future();
    runtime_->spawn([](auto state, HubSyncServices services, std::string base, HubSignInOptions options,
                       auto promise) -> Task<void> {
      promise->set_value(co_await run_hub_connect(state, std::move(services), std::move(base), std::move(options)));
    }(state_, HubSyncServices{store_, dir_.path(), &log_, {}}, std::move(base), options_, promise));
    return future;
  }
  Result<json::Value> connected() { return connect().get(); }

  void answer_tokens_and_organizations() {
    fake_->enqueue("POST", kTokenPath,
                   FakeAnswer::json(200, std::string(R"({"access_token":")") + kAccess + R"(","refresh_token":")" +
                                             kRefresh + R"(","expires_in":3600,"token_type":"Bearer"})"));
    fake_->enqueue("GET", kOrganizationsPath, FakeAnswer::json(200, kTwoRows));
  }

  // Waits until the slot holds a sender whose sign-in waits for the browser.
  void wait_for_waiting_sign_in() {
    for (;;) {
      {
        auto slot = state_->hub_sign_in_slot().lock();
        if (slot->has_value() && (*slot)->receiver_waiting() && !read_file(record_path()).empty()) return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  std::string log_text() { return read_file(dir_.path() / "logs/lanternwick.log"); }

  std::unique_ptr<AsyncRuntime> runtime_;
  std::unique_ptr<testing::FakeProvider> fake_;
  std::shared_ptr<RuntimeState> state_;
  EventLog log_{clock_};
  HubSignInOptions options_;
  std::string mode_ = "code";
  std::unique_ptr<testing::ChildProcess> browser_;
};

TEST_F(HubSignInTest, PkcePairsAreFreshAndTheChallengeHashesTheVerifier) {
  const PkcePair first = make_pkce_pair().value();
  const PkcePair second = make_pkce_pair().value();
  EXPECT_NE(first.verifier, second.verifier);
  EXPECT_EQ(first.verifier.size(), 64u);
  EXPECT_EQ(first.verifier.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(first.challenge.size(), 43u);
  const Sha256Digest digest = sha256(first.verifier);
  EXPECT_EQ(base64url_decode(first.challenge), std::string(digest.begin(), digest.end()));
}

TEST_F(HubSignInTest, BrowserAnswerIsExchangedStoredAndRead) {
  // Before any connect the status names the base it is given.
  const Result<json::Value> status = hub_connection_status(dir_.path(), fake_->base_url());
  ASSERT_TRUE(status.ok()) << status.message();
  EXPECT_EQ(json::write_value(*status),
            json::write_value(json::Value::object({{"base", json::Value::string(fake_->base_url())},
                                                   {"connected", json::Value::boolean(false)}})));

  answer_tokens_and_organizations();
  Result<json::Value> answer = connected();
  ASSERT_TRUE(answer.ok()) << answer.message();
  EXPECT_EQ(json::write_value(*answer->find("state")), R"("ok")");
  EXPECT_EQ(json::write_value(*answer->find("organizations")), "2");

  // The authorization address: one slash before "auth/app", the six parameters in order.
  const std::string address = opened_address();
  ASSERT_TRUE(address.starts_with(fake_->base_url() + "/auth/app?")) << address;
  const auto authorization = query_pairs(address.substr(address.find('?') + 1));
  EXPECT_EQ(names_of(authorization), (std::vector<std::string>{"client_id", "redirect_uri", "code_challenge",
                                                               "code_challenge_method", "state", "scope"}));
  EXPECT_EQ(value_of(authorization, "client_id"), "lanternwick");
  EXPECT_EQ(value_of(authorization, "code_challenge_method"), "S256");
  EXPECT_EQ(value_of(authorization, "scope"), "me.organizations");
  EXPECT_EQ(value_of(authorization, "state").size(), 32u);

  // The token form: the five pairs in order, a verifier whose hash is the challenge.
  std::optional<testing::ReceivedRequest> token_request;
  for (const auto& request : fake_->requests()) {
    if (request.target == kTokenPath) token_request = request;
  }
  ASSERT_TRUE(token_request);
  const auto form = query_pairs(token_request->body);
  EXPECT_EQ(names_of(form),
            (std::vector<std::string>{"grant_type", "code", "code_verifier", "redirect_uri", "client_id"}));
  EXPECT_EQ(value_of(form, "grant_type"), "authorization_code");
  EXPECT_EQ(value_of(form, "code"), "code-from-browser");
  EXPECT_EQ(value_of(form, "redirect_uri"), value_of(authorization, "redirect_uri"));
  const Sha256Digest digest = sha256(value_of(form, "code_verifier"));
  EXPECT_EQ(base64url_decode(value_of(authorization, "code_challenge")), std::string(digest.begin(), digest.end()));

  // The refresh token sits in the item the record names; neither token is in the record or the log.
  const HubLink link = read_hub_connection(dir_.path()).value().value();
  EXPECT_EQ(link.base, fake_->base_url());
  EXPECT_EQ(read_credential(store_->credentials(), link.item).value(), kRefresh);
  const std::string record = read_file(dir_.path() / kHubConnectionFile);
  const std::string log = log_text();
  for (const char* token : {kAccess, kRefresh}) {
    EXPECT_EQ(record.find(token), std::string::npos);
    EXPECT_EQ(log.find(token), std::string::npos);
  }
  EXPECT_NE(log.find(R"("event":"kestrelmoor_connect")"), std::string::npos) << log;
  EXPECT_NE(log.find(R"("outcome":"connected")"), std::string::npos) << log;
  EXPECT_NE(browser_record().find("200 "), std::string::npos);
}

TEST_F(HubSignInTest, BrowserAnswersThatEndOrContinueTheWait) {
  struct Case {
    std::string mode;
    bool connects;
    std::string page;
    std::string message;
    std::string outcome;
  };
  const Case cases[] = {
      {"favicon", true, "Not found.", "", "connected"},
      {"wrong_state", true, "This link is not for this sign-in.", "", "connected"},
      {"no_iss", false, "This answer did not come from Kestrelmoor Hub.", std::string(kHubConnectRetry), "failed"},
      {"join_requested", false, "Your request to join was sent. You can close this tab.",
       "Your request to join the organization was sent. Connect again once an administrator accepts you.",
       "join_requested"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    std::filesystem::remove(record_path());
    std::filesystem::remove(dir_.path() / kHubConnectionFile);
    mode_ = c.mode;
    if (c.connects) answer_tokens_and_organizations();
    Result<json::Value> answer = connected();
    ASSERT_EQ(answer.ok(), c.connects) << (answer.ok() ? "" : answer.message());
    if (!c.connects) {
      EXPECT_EQ(answer.message(), c.message);
      EXPECT_FALSE(std::filesystem::exists(dir_.path() / kHubConnectionFile));
    }
    EXPECT_NE(browser_record().find(c.page), std::string::npos) << browser_record();
    EXPECT_NE(log_text().find(R"("outcome":")" + c.outcome + "\""), std::string::npos);
  }
}

TEST_F(HubSignInTest, SecondConnectIsRefusedAndCancelEndsTheWaitingOne) {
  mode_ = "hold";
  auto first = connect();
  wait_for_waiting_sign_in();
  const std::string redirect = value_of(query_pairs(opened_address().substr(opened_address().find('?') + 1)),
                                        "redirect_uri");
  const auto port = static_cast<uint16_t>(std::stoi(redirect.substr(redirect.rfind(':') + 1)));
  ASSERT_TRUE(testing::listens_here(port));
  Result<json::Value> second = connected();
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.message(), hub_message::kAlreadyWaiting);

  EXPECT_EQ(json::write_value(run_hub_cancel(state_.get())), R"({"cancelled":true})");
  Result<json::Value> ended = first.get();
  ASSERT_FALSE(ended.ok());
  EXPECT_EQ(ended.message(), hub_message::kSignInCancelled);
  EXPECT_NE(log_text().find(R"("outcome":"cancelled")"), std::string::npos);
  EXPECT_EQ(json::write_value(run_hub_cancel(state_.get())), R"({"cancelled":false})");

  // The listener is closed.
  EXPECT_FALSE(testing::listens_here(port));
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / kHubConnectionFile));
}

// A sign-in that ends takes only its own handle out of the slot: a later connect's handle that
// took its place there stays, so that later sign-in can still be cancelled.
TEST_F(HubSignInTest, AnEndingSignInLeavesALaterConnectsHandleInTheSlot) {
  mode_ = "hold";
  auto first = connect();
  wait_for_waiting_sign_in();
  HubCancelPair later = HubCancelPair::make();
  const void* later_id = later.sender.id();
  std::optional<HubCancelSender> own;
  {
    auto slot = state_->hub_sign_in_slot().lock();
    own = std::exchange(*slot, std::optional<HubCancelSender>(std::move(later.sender)));
  }
  ASSERT_TRUE(own.has_value() && own->send());
  Result<json::Value> ended = first.get();
  ASSERT_FALSE(ended.ok());
  EXPECT_EQ(ended.message(), hub_message::kSignInCancelled);

  auto slot = state_->hub_sign_in_slot().lock();
  ASSERT_TRUE(slot->has_value());
  EXPECT_EQ((*slot)->id(), later_id);
  EXPECT_TRUE((*slot)->receiver_waiting());
}

// An authorization address no browser could take ends the sign-in before any browser opens.
TEST_F(HubSignInTest, AnAuthorizationAddressABrowserCannotTakeOpensNoBrowser) {
  for (const std::string base : {"http://127.0.0.1:99999", "http://127.0.0.1:4a", "http://[zz]", "http://a b"}) {
    const Result<json::Value> answer = connect_to(base).get();
    ASSERT_FALSE(answer.ok()) << base;
    EXPECT_EQ(answer.message(), kHubConnectRetry) << base;
    EXPECT_EQ(read_file(record_path()), "") << base;
  }
}

TEST_F(HubSignInTest, NoAnswerWithinTheLimitTimesOut) {
  mode_ = "hold";
  options_.browser_limit = std::chrono::milliseconds(20);
  Result<json::Value> answer = connected();
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.message(), hub_message::kBrowserTimedOut);
  EXPECT_NE(log_text().find(R"("outcome":"timeout")"), std::string::npos);
  EXPECT_EQ(json::write_value(run_hub_cancel(state_.get())), R"({"cancelled":false})");
}

}  // namespace
}  // namespace lanternwick
