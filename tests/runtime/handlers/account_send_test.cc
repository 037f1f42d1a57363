// The send's decisions after the sign-in left, against a scripted other machine: which copy a
// lost answer may remove, a sign-in already there, a group left without account, and a sign-in
// renewed here while it travelled.
#include "runtime/handlers/account_send.h"

#include <gtest/gtest.h>

#include "base/json/json_writer.h"
#include "core/accounts/credential_renewal.h"
#include "core/accounts/seat_lease.h"
#include "tests/support/store_fixture.h"

namespace lanternwick {
namespace {

using testing::StoreTest;

// The other machine: its accounts, and what it answers to a save.
struct OtherMachine {
  std::vector<std::pair<std::string, std::string>> accounts;  // id, label
  std::function<Result<std::string>()> on_save;
  std::vector<std::string> asked;
  std::string projects = R"({"projects":[]})";
  std::string listing() const {
    json::Value::Items items;
    for (const auto& a : accounts) {
      items.push_back(json::Value::object({{"id", json::Value::string(a.first)},
                                           {"label", json::Value::string(a.second)},
                                           {"provider", json::Value::string("claude")}}));
    }
    return json::write_value(json::Value::object({{"accounts", json::Value::array(std::move(items))}}));
  }
  SshRunner runner() {
    return [this](const std::vector<std::string>& args, const std::optional<std::string>&) -> Result<std::string> {
      const std::string& line = args.back();
      asked.push_back(line);
      const auto has = [&](const char* words) { return line.find(words) != std::string::npos; };
      if (has("'project' 'list'")) return projects;
      if (has("'accounts' 'list'")) return listing();
      if (has("'accounts' 'add'")) return on_save();
      if (has("'accounts' 'remove'")) return std::string("null");
      return std::string("{}");
    };
  }
};

class AccountSendTest : public StoreTest {
 protected:
  void SetUp() override {
    open();
    a1_ = *add_oauth("work", "r1");
    other_ = *add_oauth("spare", "r2");
  }
  Result<std::string> add_oauth(const std::string& label, const std::string& refresh) {
    SaveAccountRequest request;
    request.label = label;
    request.provider = Provider::claude;
    request.kind = AccountKind::oauth;
    request.pool = "default";
    request.credential = testing::sign_in("access-" + refresh, 4102444800);
    request.credential.refresh_token = refresh;
    auto saved = save_account(*store_, request);
    if (!saved.ok()) return saved.error();
    return saved->id;
  }
  AccountSend send(OtherMachine& there) {
    AccountSend s;
    s.store = store_.get();
    s.data_dir = dir_.path();
    s.account_id = a1_;
    s.machine = "peer";
    s.tool = RemoteTool{"/opt/lw", std::nullopt};
    s.runner = there.runner();
    s.now = [] { return int64_t{1'700'000'000}; };
    return s;
  }
  bool marked() { return current().elsewhere.contains(a1_); }
  // A send to the group "team", isolated by its own flag, whose one organization "o1" the group
  // names by `names`.
  SendOutcome send_to_team(OtherMachine& there, const std::string& names) {
    there.projects = R"({"projects":[{"pool":"team","organizations":["o1"],"organization_names":)" + names +
                     R"(,"isolated":true}]})";
    there.on_save = [] { return Result<std::string>(std::string(R"({"id":"copy"})")); };
    AccountSend s = send(there);
    s.pool = "team";
    return send_account_to_machine(s);
  }
  std::string a1_, other_;
};

TEST_F(AccountSendTest, ALostAnswerRemovesOneCopyOfThisAccountButNeverGuessesBetweenTwo) {
  OtherMachine there;
  there.accounts = {{"old", "work"}};
  // The save lands twice (the tool there retried) and its answer is lost.
  there.on_save = [&]() -> Result<std::string> {
    there.accounts.push_back({"n1", "work"});
    there.accounts.push_back({"n2", "work"});
    return Error{"ssh timed out"};
  };
  SendOutcome lost = send_account_to_machine(send(there));
  EXPECT_EQ(lost.failure.message, send_message::kAnswerLost);
  EXPECT_TRUE(marked());
  for (const std::string& line : there.asked) EXPECT_EQ(line.find("'remove'"), std::string::npos) << line;
}

// After a lost answer only a single new account with this one's label is taken for its copy: a
// new account under another label may be the copy all the same, so the mark stays.
TEST_F(AccountSendTest, ALostAnswerTakesTheMarkBackOnlyWhenItsOneCopyIsGone) {
  const struct {
    std::vector<std::pair<std::string, std::string>> landed;
    std::string message;
    bool stays_marked;
    bool removes;
  } cases[] = {
      {{{"n1", "work"}}, send_message::kNotSaved, false, true},
      {{}, send_message::kNotSaved, false, false},
      {{{"n1", "work (2)"}}, send_message::kAnswerLost, true, false},
      {{{"n1", "work"}, {"n2", "personal"}}, send_message::kAnswerLost, true, false},
  };
  for (const auto& c : cases) {
    // Each case sends an account of its own, labelled as the one the other machine lists.
    a1_ = *add_oauth("work", "r-" + std::to_string(&c - cases));
    OtherMachine there;
    there.accounts = {{"old", "work"}};
    there.on_save = [&]() -> Result<std::string> {
      for (const auto& a : c.landed) there.accounts.push_back(a);
      return Error{"ssh timed out"};
    };
    const SendOutcome lost = send_account_to_machine(send(there));
    const std::string first = c.landed.empty() ? "-" : c.landed.front().second;
    EXPECT_EQ(lost.failure.message, c.message) << first;
    EXPECT_EQ(marked(), c.stays_marked) << first;
    bool removed = false;
    for (const std::string& line : there.asked) removed = removed || line.find("'remove'") != std::string::npos;
    EXPECT_EQ(removed, c.removes) << first;
  }
}

TEST_F(AccountSendTest, ASignInAlreadyThereTakesTheMarkBack) {
  OtherMachine there;
  there.on_save = [] {
    return Result<std::string>(Error{R"({"ok":false,"error":"Account credential already exists in this pool"})"});
  };
  EXPECT_EQ(send_account_to_machine(send(there)).failure.message, send_message::kAlreadyThere);
  EXPECT_FALSE(marked());
}

TEST_F(AccountSendTest, TheOnlyAccountOfAGroupStaysAndNothingIsSent) {
  ASSERT_TRUE(change([&](Snapshot& s) {
                s.routes["claude:default"] = a1_;
                for (Account& a : s.accounts) a.enabled = a.id == a1_;
              }).ok());
  OtherMachine there;
  there.on_save = [] { return Result<std::string>(std::string(R"({"id":"x"})")); };
  EXPECT_EQ(send_account_to_machine(send(there)).failure.message, send_message::kOnlyAccount);
  EXPECT_FALSE(marked());
  for (const std::string& line : there.asked) EXPECT_EQ(line.find("'add'"), std::string::npos) << line;
}

// The send takes its now once: the lease and the mark carry the same second however long the
// commands between them take.
TEST_F(AccountSendTest, OneNowServesTheLeaseAndTheMark) {
  OtherMachine there;
  there.on_save = [] { return Result<std::string>(std::string(R"({"id":"copy"})")); };
  AccountSend s = send(there);
  auto ticks = std::make_shared<int64_t>(1'700'000'000);
  s.now = [ticks] { return (*ticks)++; };
  ASSERT_TRUE(send_account_to_machine(s).answer.has_value());
  const std::string journal = testing::TempDir::read(dir_.path() / kSeatTransfersJournal);
  EXPECT_NE(journal.find(R"("until":1700000900})"), std::string::npos) << journal;
  EXPECT_EQ(current().elsewhere.at(a1_), 1'700'000'000);
}

// A group with organizations there has the org list read, even when the group names them all
// and is isolated by its own flag.
TEST_F(AccountSendTest, TheOrgListIsReadForAGroupWithOrganizations) {
  OtherMachine there;
  (void)send_to_team(there, R"(["Acme"])");
  ASSERT_GE(there.asked.size(), 2u);
  EXPECT_NE(there.asked[1].find("'org' 'list'"), std::string::npos) << there.asked[1];
}

// The group's own names serve when they are as many texts as its organizations, whatever else
// the array holds: the org list, which here answers nothing, is not needed for them, and the
// isolated group's refusal of a personal seat names its organization.
TEST_F(AccountSendTest, TheGroupsNamesServeWhenTheyAreAsManyTextsAsItsOrganizations) {
  OtherMachine there;
  const SendOutcome sent = send_to_team(there, R"(["Acme",null])");
  EXPECT_NE(sent.failure.message.find("the isolated organization Acme"), std::string::npos) << sent.failure.message;
}

TEST_F(AccountSendTest, ASignInRenewedWhileItTravelledIsRemovedThereAndStaysHere) {
  OtherMachine there;
  there.on_save = [&]() -> Result<std::string> {
    Credential renewed = testing::sign_in("access-r9", 4102444800);
    renewed.refresh_token = "r9";
    EXPECT_TRUE(update_account_credential(*store_, Provider::claude, "r1", renewed).ok());
    return std::string(R"({"id":"copy"})");
  };
  EXPECT_EQ(send_account_to_machine(send(there)).failure.message, send_message::kRenewed);
  EXPECT_FALSE(marked());
  EXPECT_NE(there.asked.back().find("'remove' 'copy'"), std::string::npos);
}

}  // namespace
}  // namespace lanternwick
