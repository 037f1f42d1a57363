#include "runtime/handlers/sign_in_handlers.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <unistd.h>

#include "base/json/json_writer.h"
#include "core/accounts/account_credentials.h"
#include "core/accounts/delegated_seats.h"
#include "core/organizations/organization_changes.h"
#include "core/rules/group_table.h"
#include "proxy/account_choice.h"
#include "runtime/handlers/group_handlers.h"
#include "runtime/state/renewal_context.h"
#include "tests/support/store_fixture.h"

namespace lanternwick::testing {
namespace {

namespace fs = std::filesystem;

class SignInHandlers : public StoreTest {
 protected:
  void SetUp() override { open(); }
  Account saved(const std::string& label, const std::string& pool, const ExternalIdentity& identity) {
    SaveAccountRequest request;
    request.label = label;
    request.pool = pool;
    request.credential = sign_in("sk-ant-oat01-" + label);
    request.identity = identity;
    auto account = save_account(*store_, request);
    EXPECT_TRUE(account.ok()) << account.message();
    return account.ok() ? *account : Account{};
  }
  static ExternalSignInServices reading(std::function<SignInReading(Provider)> read) {
    ExternalSignInServices services = unavailable_external_sign_ins();
    services.read_current_sign_in = std::move(read);
    return services;
  }
  // The two halves of each operation at once, with no renewal between them.
  Result<json::Value> capture_current(const ExternalSignInServices& services, const op::CaptureCurrent& request) {
    LW_RETURN_IF_ERROR(begin_capture_current(*store_, services, request));
    return finish_capture_current(*store_, services, nullptr, request);
  }
  Result<json::Value> activate_native(const ExternalSignInServices& services, const op::ActivateNative& request) {
    LW_ASSIGN_OR_RETURN(bool given, begin_activate_native(*store_, services, request));
    return finish_activate_native(*store_, services, nullptr, nullptr, request, given);
  }
};

TEST_F(SignInHandlers, CurrentAccountsTellWhatEachToolIsSignedInTo) {
  const ExternalIdentity known{"uuid-k", std::nullopt, "k@x"};
  const Account older = saved("older", "default", known);
  clock_.advance(std::chrono::seconds(5));
  (void)change([](Snapshot& s) { s.projects.push_back(Project{.pool = "work", .name = "Work"}); });
  const Account newer = saved("newer", "work", known);
  const auto answer = [&](SignInReading claude, SignInReading codex) {
    return json::write_value(current_accounts_reply(*store_, reading([&](Provider p) {
      return p == Provider::claude ? claude : codex;
    })));
  };
  ExternalSignIn signed_in;
  signed_in.identity = known;
  ExternalSignIn stranger;
  stranger.identity = ExternalIdentity{"uuid-s", std::nullopt, std::nullopt};
  EXPECT_EQ(answer(signed_in, Error{"No current Codex sign-in found."}),
            R"({"claude":{"account_id":")" + older.id + R"(","account_ids":[")" + older.id + R"(",")" + newer.id +
                R"("],"identity":{"account_id":"uuid-k","email":"k@x","organization_id":null},"status":"available"},)"
                R"("codex":{"account_id":null,"account_ids":[],"identity":null,"status":"missing"}})");
  EXPECT_EQ(answer(stranger, Error{"No current"}),
            R"({"claude":{"account_id":null,"account_ids":[],"identity":{"account_id":"uuid-s","email":null,)"
            R"("organization_id":null},"status":"available"},)"
            R"("codex":{"account_id":null,"account_ids":[],"identity":null,"status":"unavailable"}})");
}

// The running service answers from its cache for whole seconds t to t+29 after a reading at t;
// at t+30, or once the clock went back before t, it reads the sign-ins again.
TEST_F(SignInHandlers, TheServiceKeepsCurrentAccountsTwentyNineSeconds) {
  RuntimeState runtime(store_, dir_.path());
  int reads = 0;
  const ExternalSignInServices services = reading([&](Provider) -> SignInReading {
    ++reads;
    return Error{"No current sign-in found."};
  });
  const auto readings = [&] {
    EXPECT_TRUE(cached_current_accounts(runtime, services).ok());
    return reads / 2;
  };
  EXPECT_EQ(readings(), 1);
  clock_.advance(std::chrono::milliseconds(29'999));
  EXPECT_EQ(readings(), 1);
  clock_.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(readings(), 2);
  clock_.advance(std::chrono::seconds(-1));
  EXPECT_EQ(readings(), 3);
}

// A forgetting drops the kept answer, and one whose reading was under way when it happened is
// handed to its caller but not kept.
TEST_F(SignInHandlers, AForgettingWinsOverTheReadingUnderWay) {
  RuntimeState runtime(store_, dir_.path());
  int reads = 0;
  bool forget_while_reading = false;
  const ExternalSignInServices services = reading([&](Provider) -> SignInReading {
    ++reads;
    if (forget_while_reading) runtime.forget_current_accounts();
    return Error{"No current sign-in found."};
  });
  const auto readings = [&] {
    EXPECT_TRUE(cached_current_accounts(runtime, services).ok());
    return reads / 2;
  };
  EXPECT_EQ(readings(), 1);
  EXPECT_EQ(readings(), 1);
  runtime.forget_current_accounts();
  EXPECT_EQ(readings(), 2);
  EXPECT_EQ(readings(), 2);
  runtime.forget_current_accounts();
  forget_while_reading = true;
  EXPECT_EQ(readings(), 3);
  forget_while_reading = false;
  EXPECT_EQ(readings(), 4) << "the answer read during the forgetting was kept";
  EXPECT_EQ(readings(), 4);
}

TEST_F(SignInHandlers, CaptureSavesTheSignInAndOffersItsOrganizationsGroup) {
  auto acme = add_organization(*store_, "Acme", std::vector<std::string>{"acme.com"});
  ASSERT_TRUE(acme.ok()) << acme.message();
  TempDir work;
  fs::create_directories(work.path() / "acme");
  op::SaveProject group;
  group.name = "Acme work";
  group.folders = {fs::canonical(work.path() / "acme").string()};
  group.organizations = op::StringList{acme->id};
  auto made = run_save_project(*store_, dir_.path(), group);
  ASSERT_TRUE(made.ok()) << made.message();
  const std::string pool = made->find("pool") ? made->find("pool")->as_string() : "";
  ExternalSignIn signed_in;
  signed_in.credential = sign_in("sk-ant-oat01-captured");
  signed_in.credential.refresh_token = "sk-ant-ort01-captured";
  signed_in.identity = ExternalIdentity{"uuid-c", std::nullopt, "c@acme.com"};
  signed_in.label = "c@acme.com";
  ExternalSignInServices services = reading([](Provider) -> SignInReading { return Error{"cached reads unused"}; });
  services.read_current_sign_in_fresh = [&](Provider) -> SignInReading { return signed_in; };
  op::CaptureCurrent request;
  request.provider = Provider::claude;
  request.pool = "default";
  auto saved = capture_current(services, request);
  ASSERT_TRUE(saved.ok()) << saved.message();
  EXPECT_EQ(saved->find("label")->as_string(), "c@acme.com");
  ASSERT_NE(saved->find("organization_group"), nullptr) << json::write_value(*saved);
  EXPECT_EQ(json::write_value(*saved->find("organization_group")), R"({"in_cli":true,"name":"Acme work","pool":")" + pool + R"("})");
  // Captured again after Claude Code renewed it by itself: no account holds the new sign-in, so
  // only the identity the provider confirmed for it tells whose it is.
  signed_in.credential = sign_in("sk-ant-oat01-renewed");
  signed_in.credential.refresh_token = "sk-ant-ort01-renewed";
  auto unconfirmed = capture_current(services, request);
  EXPECT_EQ(unconfirmed.ok() ? "captured" : unconfirmed.message(), activation_message::kUnconfirmed);
  RuntimeState runtime(store_, dir_.path());
  runtime.renewal()->identity_cache.lock()->emplace(token_fingerprint("sk-ant-ort01-renewed"), signed_in.identity);
  ASSERT_TRUE(begin_capture_current(*store_, services, request).ok());
  auto again = finish_capture_current(*store_, services, &runtime, request);
  ASSERT_TRUE(again.ok()) << again.message();
  EXPECT_EQ(again->find("id")->as_string(), saved->find("id")->as_string());
  // A group's pool is refused before any sign-in is read.
  request.pool = pool;
  EXPECT_EQ(capture_current(services, request).message().rfind("This account is signed in to", 0), 0u);
}

// The switch notes what Claude Code is signed in to before it changes anything, so that the
// renewal leaves that sign-in to Claude Code for a while: also when the switch has nothing to do.
TEST_F(SignInHandlers, TheSwitchNotesTheSignInClaudeCodeHasNow) {
  const Account ann = saved("ann", "default", ExternalIdentity{"uuid-ann", std::nullopt, "ann@x"});
  const Account bob = saved("bob", "default", ExternalIdentity{"uuid-bob", std::nullopt, "bob@x"});
  const auto signed_in_as = [&](const Account& account) {
    ExternalSignIn current;
    current.credential = *read_account_credential(*store_, account.id);
    current.identity = *account.external_identity;
    return reading([current](Provider) -> SignInReading { return current; });
  };
  RenewalContext renewal{std::make_shared<SeenCredentials>()};
  const auto seen = [&] { return *renewal.native_seen_at.lock(); };

  (void)activate_account(*store_, ann.id, std::nullopt, signed_in_as(bob), &renewal, false);
  EXPECT_EQ(seen(), (std::map<std::string, int64_t>{{"uuid-bob", 1'700'000'000}}));

  clock_.advance(std::chrono::seconds(7));
  EXPECT_TRUE(activate_account(*store_, ann.id, std::nullopt, signed_in_as(ann), &renewal, false).ok());
  EXPECT_EQ(seen(), (std::map<std::string, int64_t>{{"uuid-ann", 1'700'000'007}, {"uuid-bob", 1'700'000'000}}));
}

// Claude Code renewed its sign-in by itself, so no saved account holds the new refresh token: the
// switch away from it goes on once the provider confirmed whose sign-in it is, and not before.
TEST_F(SignInHandlers, ASwitchAwayFromASignInClaudeCodeRenewedWaitsForItsConfirmedIdentity) {
  const Account ann = saved("ann", "default", ExternalIdentity{"uuid-ann", std::nullopt, "ann@x"});
  const Account bob = saved("bob", "default", ExternalIdentity{"uuid-bob", std::nullopt, "bob@x"});
  ExternalSignIn renewed;
  renewed.credential = sign_in("sk-ant-oat01-renewed");
  renewed.credential.refresh_token = "sk-ant-ort01-renewed";
  renewed.identity = *bob.external_identity;
  ExternalSignInServices services = reading([renewed](Provider) -> SignInReading { return renewed; });
  services.activate_claude_profile = [](const Credential&, const ExternalIdentity&,
                                        const std::optional<ExternalIdentity>&, const SaveOutgoing&) -> Status {
    return {};
  };
  RenewalContext renewal{std::make_shared<SeenCredentials>()};
  const auto switched = [&] {
    const Status answer = activate_account(*store_, ann.id, std::nullopt, services, &renewal, false);
    return answer.ok() ? std::string() : answer.message();
  };
  EXPECT_EQ(switched(), activation_message::kSignInMismatch);
  (*renewal.identity_cache.lock())[token_fingerprint("sk-ant-ort01-renewed")] = *bob.external_identity;
  EXPECT_EQ(switched(), "");
}

// An activation's refusals in their order. Those before the switch leave no trace; every attempt
// of the switch, whatever its outcome, leaves one "activation" event. A switch to the account
// Claude Code already uses writes nothing (the writer here would fail).
TEST_F(SignInHandlers, AnActivationIsRefusedInItsOrderAndEachSwitchLeavesOneEvent) {
  const Account ann = saved("ann", "default", ExternalIdentity{"uuid-ann", std::nullopt, "ann@x"});
  const Account given = saved("given", "default", ExternalIdentity{"uuid-given", std::nullopt, "given@x"});
  // A seat that another machine delegated into the group "work".
  const Account seat = account(90, "work");
  const Status grouped = change([&](Snapshot& s) {
    s.projects.push_back(group("work", "/work"));
    s.accounts.push_back(seat);
    s.delegated[seat.id] = Delegation{std::string(43, 'k') + "=", std::nullopt, "work", 1, 2, {}, {}};
  });
  ASSERT_TRUE(grouped.ok()) << grouped.message();
  const Account member = saved("member", "work", ExternalIdentity{"uuid-member", std::nullopt, "member@x"});
  const Account off = saved("off", "default", ExternalIdentity{"uuid-off", std::nullopt, "off@x"});
  const std::string bare = add("bare", "sk-ant-oat01-bare")->id;
  const std::string codex = add("codex", "tok-codex", "default", Provider::codex)->id;
  SaveAccountRequest ending;
  ending.label = "ending";
  ending.credential = sign_in("sk-ant-oat01-ending", clock_.unix_now_secs());
  ending.identity = ExternalIdentity{"uuid-ending", std::nullopt, "ending@x"};
  const std::string ends_now = save_account(*store_, ending)->id;
  // A saved sign-in without an identity holds the refresh token Claude Code is signed in with.
  SaveAccountRequest holder;
  holder.label = "holder";
  holder.credential = sign_in("sk-ant-oat01-held");
  holder.credential.refresh_token = "sk-ant-ort01-held";
  ASSERT_TRUE(save_account(*store_, holder).ok());
  ASSERT_TRUE(assign_account_to_agent(*store_, given.id, std::string("reviewer")).ok());
  const Status marked = change([&](Snapshot& s) {
                for (Account& a : s.accounts) {
                  if (a.id == off.id) a.enabled = false;
                }
              });
  ASSERT_TRUE(marked.ok()) << marked.message();

  ExternalSignIn as_ann;
  as_ann.credential = *read_account_credential(*store_, ann.id);
  as_ann.identity = *ann.external_identity;
  ExternalSignIn unsaved;
  unsaved.credential = holder.credential;
  unsaved.identity = ExternalIdentity{"uuid-unsaved", std::nullopt, "unsaved@x"};
  const auto signed_in = [&](SignInReading current) {
    return reading([current](Provider) { return current; });
  };
  const ExternalSignInServices nothing = signed_in(Error{"No current Claude Code sign-in found."});
  const struct {
    const char* name;
    std::string id;
    bool use_anyway;
    std::optional<std::string> expected;
    ExternalSignInServices services;
    std::string answer;  // empty: success
  } cases[] = {
      {"delegated", seat.id, true, std::nullopt, nothing,
       "This seat was delegated to this computer by another machine. It serves its group's sessions only and never "
       "becomes the ordinary Claude Code or Codex sign-in."},
      {"given", given.id, false, std::nullopt, nothing,
       "This account is given to an agent, so Lanternwick does not use it. Take it back, or use it anyway."},
      {"project's", member.id, true, std::nullopt, nothing,
       "This account belongs to a project. The ordinary Claude Code serves every folder, so a project's accounts are "
       "used only by sessions launched from the project's folders."},
      {"unknown", "no-such-account", false, std::nullopt, nothing, "Account not found"},
      {"codex", codex, false, std::nullopt, nothing, "Native activation requires a Claude OAuth profile."},
      {"no identity", bare, false, std::nullopt, nothing, "Capture or import this profile before native activation."},
      {"disabled", off.id, false, std::nullopt, nothing, "Account is disabled"},
      {"expires now", ends_now, false, std::nullopt, nothing, "Credential expired; reauthenticate this account"},
      {"nothing signed in", ann.id, false, std::string("someone"), nothing,
       "Current CLI account changed. Refresh before switching."},
      {"already there", ann.id, false, std::nullopt, signed_in(as_ann), ""},
      {"held without identity", ann.id, false, std::nullopt, signed_in(unsaved),
       "The Claude Code sign-in does not match the account named in its settings. Sign in again in Claude Code "
       "(claude /login), then retry."},
  };
  for (const auto& c : cases) {
    const Status answer = activate_account(*store_, c.id, c.expected, c.services, nullptr, c.use_anyway);
    EXPECT_EQ(answer.ok() ? "" : answer.message(), c.answer) << c.name;
  }
  std::vector<std::string> events;
  for (const Event& e : current().events) {
    if (e.action == "activation") events.push_back(e.account_id.value_or("") + " " + e.detail);
  }
  EXPECT_EQ(events, (std::vector<std::string>{off.id + " failed", ends_now + " failed", ann.id + " failed",
                                              ann.id + " completed", ann.id + " failed"}));
}

// An account given to an agent becomes Claude Code's sign-in only by force, which the store's
// events keep as one override.
TEST_F(SignInHandlers, AGivenAccountIsActivatedOnlyByForceWhichLeavesOneOverride) {
  const Account ann = saved("ann", "default", ExternalIdentity{"uuid-ann", std::nullopt, "ann@x"});
  ASSERT_TRUE(assign_account_to_agent(*store_, ann.id, std::string("reviewer")).ok());
  ExternalSignIn own;
  own.credential = *read_account_credential(*store_, ann.id);
  own.identity = *ann.external_identity;
  const ExternalSignInServices services = reading([own](Provider) -> SignInReading { return own; });
  const auto overrides = [&] {
    const std::vector<Event> events = current().events;
    return std::count_if(events.begin(), events.end(), [&](const Event& e) {
      return e.action == "assignment" && e.account_id == ann.id && e.detail == "override";
    });
  };
  op::ActivateNative request;
  request.id = ann.id;
  EXPECT_EQ(activate_native(services, request).message(),
            "This account is given to an agent, so Lanternwick does not use it. Take it back, or use it anyway.");
  EXPECT_EQ(overrides(), 0);
  request.force = true;
  ASSERT_TRUE(activate_native(services, request).ok());
  EXPECT_EQ(overrides(), 1);
}

TEST_F(SignInHandlers, RemovalSetsTheHomeAsideUntilTheStoreLetsTheAccountGo) {
  const Account account = saved("kept", "default", ExternalIdentity{"uuid-h", std::nullopt, std::nullopt});
  const fs::path homes = dir_.path() / "homes";
  const std::string unknown = "0f0e0d0c-0b0a-4908-8706-050403020100";
  for (const std::string& id : {account.id, unknown, std::string("not-a-uuid")}) {
    fs::create_directories(homes / id);
    std::ofstream(homes / id / "settings.json") << "{}";
  }
  // The store refuses: the home is back where it was.
  Status refused = run_remove(*store_, dir_.path(), unknown);
  EXPECT_FALSE(refused.ok());
  EXPECT_NE(refused.message(), "Invalid account.");
  EXPECT_TRUE(fs::exists(homes / unknown / "settings.json"));
  // The store lets go: the home goes too, and nothing set aside stays.
  ASSERT_TRUE(run_remove(*store_, dir_.path(), account.id).ok());
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(homes)) left.push_back(entry.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{unknown, "not-a-uuid"}));
  // An id that is not a UUID is refused before any home is looked at.
  for (const char* id : {"../x", "not-a-uuid"}) {
    EXPECT_EQ(run_remove(*store_, dir_.path(), id).message(), "Invalid account.") << id;
  }
  EXPECT_TRUE(fs::exists(homes / "not-a-uuid" / "settings.json"));
}

TEST_F(SignInHandlers, RemovalRefusesAHomeOfAnotherUserAndPassesOverALinkToNothing) {
  const Account owned = saved("owned", "default", ExternalIdentity{"uuid-o", std::nullopt, std::nullopt});
  const Account dangling = saved("dangling", "default", ExternalIdentity{"uuid-d", std::nullopt, std::nullopt});
  const fs::path homes = dir_.path() / "homes";
  fs::create_directories(homes / owned.id);
  fs::create_symlink(dir_.path() / "gone", homes / dangling.id);
  // A link to nothing is no home: the account goes and the link is left alone.
  ASSERT_TRUE(run_remove(*store_, dir_.path(), dangling.id).ok());
  EXPECT_FALSE(find_account(current(), dangling.id));
  EXPECT_TRUE(fs::is_symlink(homes / dangling.id));
  if (::chown((homes / owned.id).c_str(), 4242, 4242) != 0) GTEST_SKIP() << "needs to give the home to another user";
  const Status refused = run_remove(*store_, dir_.path(), owned.id);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.message(), "Unsafe private storage path");
  EXPECT_TRUE(find_account(current(), owned.id));
  EXPECT_TRUE(fs::is_directory(homes / owned.id));
}

// The person's pick ends the route's failover pin: a protected session that the proxy held to
// one account follows the newly selected one; another route's pin and a refused pick change nothing.
TEST_F(SignInHandlers, SelectingEndsTheRoutesFailoverPinAndCountsTheSelection) {
  const std::string one = add("one", "tok-one")->id;
  const std::string two = add("two", "tok-two")->id;
  const auto protect = [&](const std::string& picked) {
    return protected_account_for_group(*store_, Provider::claude, "default", picked, false, AccountKind::oauth,
                                       clock_.unix_now_secs(), [](const std::string&) { return true; });
  };
  const auto pin_of = [&](const std::string& key) -> std::optional<std::string> {
    auto pins = store_->side().protected_routes.copy();
    if (!pins.count(key)) return std::nullopt;
    return pins.at(key).account_id;
  };
  EXPECT_FALSE(protect(one));  // the proxy's sessions are now held to one
  store_->side().protected_routes.change([](auto& pins) { pins["codex:default"] = ProtectedRoute{"codex-x", 7}; });
  ASSERT_TRUE(protect(two).has_value());

  op::Select select;
  select.provider = Provider::claude;
  select.pool = "default";
  select.id = "missing";
  EXPECT_FALSE(run_select(*store_, select).ok());
  EXPECT_EQ(pin_of("claude:default"), one) << "a refused pick leaves the pin";

  select.id = two;
  ASSERT_TRUE(run_select(*store_, select).ok());
  EXPECT_EQ(pin_of("claude:default"), std::nullopt);
  EXPECT_EQ(pin_of("codex:default"), "codex-x");
  EXPECT_FALSE(protect(two).has_value()) << "the selected account serves the protected session";
  auto kept = protect(one);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->account.id, two);

  // Each selection counts for its route alone, a refused one not at all.
  EXPECT_EQ(store_->side().selection_counts.copy(), (std::map<std::string, uint64_t>{{"claude:default", 1}}));
  ASSERT_TRUE(run_select(*store_, select).ok());
  EXPECT_EQ(store_->side().selection_counts.copy(), (std::map<std::string, uint64_t>{{"claude:default", 2}}));
}

// Selecting an account given to an agent takes force, which the events keep as one override after
// the selection; a forced pick of an account nobody was given to records no override.
TEST_F(SignInHandlers, AForcedSelectionOfAGivenAccountLeavesOneOverrideAfterTheSelection) {
  const std::string given = add("given", "tok-given")->id;
  const std::string free = add("free", "tok-free")->id;
  ASSERT_TRUE(assign_account_to_agent(*store_, given, std::string("reviewer")).ok());
  op::Select select;
  select.provider = Provider::claude;
  select.pool = "default";
  select.id = given;
  EXPECT_EQ(run_select(*store_, select).message(),
            "This account is given to an agent, so Lanternwick does not use it. Take it back, or use it anyway.");
  select.force = true;
  ASSERT_TRUE(run_select(*store_, select).ok());
  select.id = free;
  ASSERT_TRUE(run_select(*store_, select).ok());
  std::vector<std::string> events;
  for (const Event& e : current().events) {
    if (e.action == "account_selected" || e.action == "assignment") {
      events.push_back(e.action + " " + e.account_id.value_or("") + " " + e.detail);
    }
  }
  EXPECT_EQ(events, (std::vector<std::string>{"assignment " + given + " assigned",
                                              "account_selected " + given + " success",
                                              "assignment " + given + " override",
                                              "account_selected " + free + " success"}));
}

// The mode is written trimmed, in its one spelling, and the store follows the file after every
// run but a refused one, which leaves the store's mode as it was.
TEST_F(SignInHandlers, TheUsageModeFollowsTheFileOnlyAfterARunThatSucceeds) {
  auto answer = run_usage_mode(dir_.path(), *store_, std::string(" on-demand "));
  ASSERT_TRUE(answer.ok()) << answer.message();
  EXPECT_EQ(json::write_value(*answer), R"({"modes":["smart","timer","on_demand"],"usage_mode":"on_demand"})");
  EXPECT_EQ(TempDir::read(dir_ / "usage-mode"), "on_demand\n");
  EXPECT_EQ(store_->usage_mode(), UsageMode::on_demand);

  EXPECT_EQ(run_usage_mode(dir_.path(), *store_, std::string("Smart")).message(), "Choose smart, timer or on_demand.");
  EXPECT_EQ(TempDir::read(dir_ / "usage-mode"), "on_demand\n");

  // Another process left the file saying "timer"; a read alone brings the store to it.
  dir_.write("usage-mode", "timer\n");
  ASSERT_TRUE(run_usage_mode(dir_.path(), *store_, std::nullopt).ok());
  EXPECT_EQ(store_->usage_mode(), UsageMode::timer);

  // A setting that cannot be written: the store reloads what the file still says, and a folder
  // in its place reads as "smart".
  fs::remove(dir_ / "usage-mode");
  fs::create_directory(dir_ / "usage-mode");
  EXPECT_EQ(run_usage_mode(dir_.path(), *store_, std::string("on_demand")).message(),
            "The usage check mode could not be saved. Check Lanternwick's data folder, then retry.");
  EXPECT_EQ(store_->usage_mode(), UsageMode::smart);
}

}  // namespace
}  // namespace lanternwick::testing
