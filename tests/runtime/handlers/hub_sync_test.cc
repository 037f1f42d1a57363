// The sync of the online account service's connection against a loopback stand-in for the
// service: the renewal's form, the classification of token and organizations answers, the merge,
// the released organizations and the record each outcome leaves.
#include "runtime/handlers/hub_sync.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/json/json_writer.h"
#include "core/accounts/account_credentials.h"
#include "core/organizations/organization_changes.h"
#include "runtime/handlers/hub_tokens.h"
#include "tests/support/fake_provider.h"
#include "tests/support/store_fixture.h"

namespace lanternwick {
namespace {

using testing::FakeAnswer;

constexpr char kTokenPath[] = "/v1/app-tokens/token";
constexpr char kOrganizationsPath[] = "/v1/me/organizations";
constexpr char kRefresh[] = "refresh+old/token=";
constexpr char kTwoRows[] =
    R"({"organizations":[{"orgId":"h1","name":"Acme","domains":["acme.com"]},{"orgId":"h2","name":"Beta","extra":1}]})";

FakeAnswer tokens(const std::string& access, const std::string& refresh) {
  return FakeAnswer::json(200, R"({"access_token":")" + access + R"(","refresh_token":")" + refresh +
                                   R"(","expires_in":3600,"token_type":"Bearer"})");
}

class HubSyncTest : public testing::StoreTest {
 protected:
  HubSyncTest() {
    RuntimeConfig config;
    config.worker_threads = 1;
    runtime_ = std::move(AsyncRuntime::start(config)).value();
    fake_ = std::make_unique<testing::FakeProvider>(*runtime_);
    open();
    EXPECT_TRUE(log_.install(LogSettings{.folder = dir_.path() / "logs"}));
  }

  // A connection made at `connected_at` whose refresh token is `kRefresh`.
  void connect() {
    item_ = write_service_credential(*store_, std::nullopt, kRefresh).value();
    ASSERT_TRUE(write_hub_connection(dir_.path(), HubLink{item_, fake_->base_url(), 1'600'000'000}).ok());
  }
  HubSyncServices services() { return HubSyncServices{store_, dir_.path(), &log_, {}}; }
  Result<json::Value> sync() { return runtime_->block_on(sync_hub_connection(services())); }
  json::Value synced() {
    auto answer = sync();
    EXPECT_TRUE(answer.ok()) << answer.message();
    return answer.ok() ? *answer : json::Value();
  }
  std::string member(const json::Value& answer, std::string_view key) {
    const json::Value* v = answer.is_object() ? answer.find(key) : nullptr;
    return v ? json::write_value(*v) : "absent";
  }
  HubLink record() { return read_hub_connection(dir_.path()).value().value(); }
  std::string stored_refresh() { return read_credential(store_->credentials(), item_).value(); }
  std::string log_text() {
    std::ifstream in(dir_.path() / "logs/lanternwick.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::unique_ptr<AsyncRuntime> runtime_;
  std::unique_ptr<testing::FakeProvider> fake_;
  EventLog log_{clock_};
  std::string item_;
};

// The rows as the service may send them: objects with members of their own skipped, or arrays of
// the id, the name and the domains; a row that cannot be read refuses the whole list.
TEST(HubOrganizationRows, ReadsObjectAndArrayRowsAndRefusesTheListOnOneBadRow) {
  auto rows_of = [](const std::string& list) -> std::string {
    auto rows = parse_hub_organizations(R"({"organizations":)" + list + "}");
    if (!rows) return "refused";
    std::string text;
    for (const ServiceOrganization& r : *rows) {
      text += r.id + "/" + r.name + "[";
      for (const std::string& d : r.domains) text += d + ",";
      text += "]";
    }
    return text;
  };
  const std::pair<const char*, const char*> cases[] = {
      {"[]", ""},
      {R"([{"name":"Acme","orgId":"h1","x":{"y":[1]}}])", "h1/Acme[]"},
      {R"([["h1","Acme"],["h2","Beta",["b.io"]]])", "h1/Acme[]h2/Beta[b.io,]"},
      {R"([["h1"]])", "refused"},
      {R"([[]])", "refused"},
      {R"([["h1","Acme",[],1]])", "refused"},
      {R"([["h1",2]])", "refused"},
      {R"([{"orgId":"h1","name":"A","name":"B"}])", "refused"},
      {R"([{"orgId":"h1","name":"A"},{"orgId":7,"name":"B"}])", "refused"},
      {R"([{"orgId":"h1"}])", "refused"},
      {R"([{"orgId":"h1","name":"A","domains":null}])", "refused"},
      {R"(["h1"])", "refused"},
  };
  for (const auto& [list, expected] : cases) EXPECT_EQ(rows_of(list), expected) << list;
}

// The answer holds the list once, as its "organizations" member beside any others, or as the one
// element of an array.
TEST(HubOrganizationRows, ReadsTheAnswerAsARecordOfOneMember) {
  const std::pair<const char*, bool> cases[] = {
      {R"({"page":2,"organizations":[["h1","Acme"]],"more":{"x":null}})", true},
      {R"([[["h1","Acme"]]])", true},
      {R"({"organizations":[["h1","Acme"]],"organizations":[]})", false},
      {R"({"page":2})", false},
      {R"([])", false},
      {R"([[["h1","Acme"]],1])", false},
      {R"(["h1"])", false},
      {R"("organizations")", false},
  };
  for (const auto& [answer, read] : cases) {
    auto rows = parse_hub_organizations(answer);
    EXPECT_EQ(rows.has_value(), read) << answer;
    if (read && rows) {
      ASSERT_EQ(rows->size(), 1u) << answer;
      EXPECT_EQ((*rows)[0].id, "h1");
      EXPECT_EQ((*rows)[0].name, "Acme");
    }
  }
}

TEST_F(HubSyncTest, ARenewalReplacesTheRefreshTokenInTheSameItemAndAnswersTheAppliedCounts) {
  connect();
  fake_->enqueue("POST", kTokenPath, tokens("access-1", "refresh-new"));
  fake_->enqueue("GET", kOrganizationsPath, FakeAnswer::json(200, kTwoRows));
  const json::Value answer = synced();
  EXPECT_EQ(member(answer, "state"), R"("ok")");
  EXPECT_EQ(member(answer, "applied"), R"({"added":2,"linked":0,"released":0,"updated":0})");
  EXPECT_EQ(member(answer, "organizations"), "2");
  EXPECT_EQ(member(answer, "read_at"), std::to_string(clock_.unix_now_secs()));
  EXPECT_EQ(stored_refresh(), "refresh-new");

  const auto requests = fake_->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].body, "grant_type=refresh_token&refresh_token=refresh%2Bold%2Ftoken%3D&client_id=lanternwick");
  EXPECT_EQ(requests[0].headers.first("content-type").value_or(""), "application/x-www-form-urlencoded");
  EXPECT_FALSE(requests[0].headers.first("authorization").has_value());
  EXPECT_EQ(requests[1].headers.first("authorization").value_or(""), "Bearer access-1");

  // No token reaches the record or the log.
  const std::string file = testing::TempDir::read(dir_.path() / "kestrelmoor.json");
  for (const std::string& text : {file, log_text()}) {
    for (const char* token : {"access-1", "refresh-new", "refresh+old"}) EXPECT_EQ(text.find(token), std::string::npos) << token;
  }
}

TEST_F(HubSyncTest, TheTokenAnswerDecidesTheStateAndARefusalLeavesTheItemAlone) {
  struct Case {
    FakeAnswer answer;
    const char* state;
  };
  FakeAnswer redirect = FakeAnswer::json(302, "");
  redirect.headers.add("location", "/v1/me/organizations");
  const Case cases[] = {
      {FakeAnswer::json(400, R"({"error":"invalid_grant"})"), R"("sign_in_again")"},
      {FakeAnswer::json(401, "not json"), R"("sign_in_again")"},
      // A refusal stands on its status: a body past any answer limit does not make it unreachable.
      {FakeAnswer::json(401, std::string(128 * 1024, 'x')), R"("sign_in_again")"},
      {FakeAnswer::json(500, ""), R"("unreachable")"},
      {FakeAnswer::json(403, ""), R"("unreachable")"},
      {redirect, R"("unreachable")"},
      {FakeAnswer::json(200, R"({"access_token":"a"})"), R"("unreachable")"},
      {FakeAnswer::json(200, R"({"access_token":"a","refresh_token":7})"), R"("unreachable")"},
  };
  connect();
  for (const Case& c : cases) {
    fake_->enqueue("POST", kTokenPath, c.answer);
    const json::Value answer = synced();
    EXPECT_EQ(member(answer, "state"), c.state) << c.answer.status;
    EXPECT_EQ(member(answer, "applied"), "null");
    EXPECT_EQ(member(answer, "checked_at"), std::to_string(clock_.unix_now_secs()));
    EXPECT_EQ(stored_refresh(), kRefresh);
  }
  for (const auto& request : fake_->requests()) EXPECT_EQ(request.target, kTokenPath);
}

TEST_F(HubSyncTest, TheOrganizationsAnswerDecidesTheState) {
  const std::pair<FakeAnswer, const char*> cases[] = {
      {FakeAnswer::json(401, R"({"error":{"code":"idp-sign-in-required"}})"), R"("provider_sign_in")"},
      {FakeAnswer::json(401, R"({"code":"idp-sign-in-required"})"), R"("provider_sign_in")"},
      {FakeAnswer::json(401, R"({"error":{"code":7},"code":"idp-sign-in-required"})"), R"("provider_sign_in")"},
      {FakeAnswer::json(401, R"({"error":"other"})"), R"("sign_in_again")"},
      {FakeAnswer::json(401, ""), R"("sign_in_again")"},
      // A body too long to read is a refusal without the provider code, not a lost answer.
      {FakeAnswer::json(401, std::string(2 << 20, 'x')), R"("sign_in_again")"},
      {FakeAnswer::json(403, ""), R"("unreachable")"},
      {FakeAnswer::json(200, R"({"rows":[]})"), R"("unreachable")"},
      {FakeAnswer::json(200, R"({"organizations":[]} x)"), R"("unreachable")"},
  };
  connect();
  for (const auto& [answer, state] : cases) {
    fake_->enqueue("POST", kTokenPath, tokens("a", "r"));
    fake_->enqueue("GET", kOrganizationsPath, answer);
    const json::Value synced_answer = synced();
    EXPECT_EQ(member(synced_answer, "state"), state) << answer.frames[0].data.substr(0, 80);
    EXPECT_EQ(member(synced_answer, "read_at"), "null");
    EXPECT_EQ(member(synced_answer, "organizations"), "0");
  }
}

TEST_F(HubSyncTest, AnOrganizationTheServiceStopsListingIsReleasedOnce) {
  connect();
  fake_->enqueue("POST", kTokenPath, tokens("a", "r1"));
  fake_->enqueue("GET", kOrganizationsPath, FakeAnswer::json(200, kTwoRows));
  synced();
  clock_.advance(std::chrono::seconds(60));
  fake_->enqueue("POST", kTokenPath, tokens("a", "r2"));
  fake_->enqueue("GET", kOrganizationsPath,
                 FakeAnswer::json(200, R"({"organizations":[{"orgId":"h1","name":"Acme"}]})"));
  const json::Value answer = synced();
  EXPECT_EQ(member(answer, "applied"), R"({"added":0,"linked":0,"released":1,"updated":0})");
  const std::string beta = current().organizations[1].id;
  EXPECT_EQ(member(answer, "released"),
            R"([{"organization":")" + beta + R"(","at":)" + std::to_string(clock_.unix_now_secs()) + "}]");
  EXPECT_NE(log_text().find(R"("count":1,"event":"organization_released")"), std::string::npos) << log_text();

  // The next sync keeps the one entry; an empty answer counts the organizations still linked.
  fake_->enqueue("POST", kTokenPath, tokens("a", "r3"));
  fake_->enqueue("GET", kOrganizationsPath, FakeAnswer::json(200, R"({"organizations":[]})"));
  const json::Value again = synced();
  EXPECT_EQ(record().released.size(), 1u);
  EXPECT_EQ(member(again, "organizations"), "1");
}

TEST_F(HubSyncTest, FailuresThatAreNotAnswers) {
  EXPECT_EQ(sync().message(), hub_message::kNotConnected);
  connect();
  vault_->fail_reads = true;
  EXPECT_EQ(sync().message(), kCredentialStorageUnavailable);
  EXPECT_EQ(record().state, HubState::unreachable);
  vault_->fail_reads = false;

  vault_->fail_writes = true;
  fake_->enqueue("POST", kTokenPath, tokens("a", "r"));
  EXPECT_EQ(sync().message(), kCredentialStorageUnavailable);
  EXPECT_EQ(record().state, HubState::sign_in_again);
  EXPECT_EQ(fake_->requests().size(), 1u) << "no organizations request after a failed store";
}

TEST_F(HubSyncTest, ADisconnectWaitsForASyncThatHoldsTheHubLock) {
  auto state = std::make_shared<RuntimeState>(store_, dir_.path());
  connect();
  auto held = runtime_->block_on([](std::shared_ptr<RuntimeState> s) -> Task<AsyncMutex::Guard> {
    co_return co_await s->hub_lock().lock();
  }(state));
  auto done = std::make_shared<std::atomic<bool>>(false);
  runtime_->spawn([](std::shared_ptr<RuntimeState> s, HubSyncServices services,
                     std::shared_ptr<std::atomic<bool>> done) -> Task<void> {
    (void)co_await run_hub_disconnect(s, std::move(services));
    done->store(true);
  }(state, services(), done));
  while (state->hub_lock().waiting() == 0) std::this_thread::yield();
  EXPECT_FALSE(done->load());
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / "kestrelmoor.json"));
  { auto released = std::move(held); }
  while (!done->load()) std::this_thread::yield();
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "kestrelmoor.json"));
}

}  // namespace
}  // namespace lanternwick
