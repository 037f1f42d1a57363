#include "runtime/monitor/limit_evidence_step.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "base/unix_time.h"
#include "runtime/handlers/account_handlers.h"
#include "runtime/monitor/usage_windows_step.h"
#include "runtime/sessions/limit_resume.h"
#include "tests/support/store_fixture.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;

constexpr int64_t T = 1'700'000'000;

class LimitEvidenceStepTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    clock_.set_unix_secs(T);
    open();
    restart();
  }
  // A fresh runtime state over the same store and data folder, as a service start builds it.
  void restart() {
    state_ = std::make_shared<RuntimeState>(store_, dir_.path());
    install_limit_evidence(state_->limit_evidence(), dir_.path(), clock_.unix_now_secs());
    state_->set_monitor_running(true);
  }
  std::string add_account(const std::string& label, std::optional<Usage> usage = std::nullopt,
                          std::optional<std::string> provider_id = std::nullopt) {
    auto saved = add(label, "tok-" + label);
    EXPECT_TRUE(saved.ok()) << saved.message();
    const std::string id = saved->id;
    EXPECT_TRUE(change([&](Snapshot& s) {
                  for (Account& a : s.accounts) {
                    if (a.id != id) continue;
                    a.usage = usage;
                    if (provider_id) a.external_identity = ExternalIdentity{provider_id, std::nullopt, std::nullopt};
                  }
                }).ok());
    return id;
  }
  void push_events(std::vector<Event> events) {
    ASSERT_TRUE(change([&](Snapshot& s) { s.events.insert(s.events.end(), events.begin(), events.end()); }).ok());
  }
  void pass(int64_t now, const ExternalSignInServices* own = nullptr) { read_limit_evidence(*state_, own, now); }
  LimitMap limits() { return state_->limit_evidence().limited.copy(); }
  std::vector<std::string> listed_by_monitor_status() {
    std::vector<std::string> ids;
    json::Value answer = monitor_status_answer(state_.get(), *store_, state_->data_dir());
    for (const json::Value& item : answer.find("limited")->items()) ids.push_back(item.find("account_id")->as_string());
    return ids;
  }
  fs::path evidence_file() const { return dir_ / kLimitEvidenceFile; }

  std::shared_ptr<RuntimeState> state_;
};

TEST_F(LimitEvidenceStepTest, AFailoverIsListedAndKeptAcrossARestart) {
  const Usage exhausted{{{"five_hour", 100, T + 7200}, {"seven_day", 40, T + 90000}}, 100, T - 30, T + 7200, "provider"};
  const std::string a = add_account("a", exhausted);
  const std::string b = add_account("b");
  auto& side = store_->side();
  side.limit_evidence.change([&](auto& times) {
    times[a] = T - 5;
    times[b] = T - 3;
    times["gone"] = T - 2;
  });
  side.rotation_counters.change([](RotationCounters& c) { c.moved = 2; });

  pass(T);
  const LimitMap after = limits();
  ASSERT_EQ(after.size(), 2u) << "a failover of an account the store lacks leaves no trace";
  EXPECT_EQ(after.at(a).kind, LimitKind::quota);
  EXPECT_EQ(after.at(a).until, T + 7200);
  EXPECT_EQ(after.at(a).resets_at, T + 7200);
  EXPECT_EQ(after.at(a).event_id, "managed:" + a + ":" + std::to_string(T - 5));
  EXPECT_EQ(after.at(b).kind, LimitKind::unknown);
  EXPECT_EQ(after.at(b).until, T - 3 + 900) << "no usage reading: the long hold";
  EXPECT_TRUE(side.limit_evidence.copy().empty());
  EXPECT_EQ(side.limited_accounts.copy(), (std::set<std::string>{a, b}));
  EXPECT_EQ(side.rotation_counters.copy(), RotationCounters{});

  std::vector<std::string> both = {a, b};
  std::sort(both.begin(), both.end());
  EXPECT_EQ(listed_by_monitor_status(), both);
  state_->set_monitor_running(false);
  EXPECT_TRUE(listed_by_monitor_status().empty()) << "without the monitor there is no evidence to show";
  state_->set_monitor_running(true);
  ASSERT_TRUE(fs::exists(evidence_file()));

  // An idle pass writes nothing.
  fs::remove(evidence_file());
  pass(T + 30);
  EXPECT_FALSE(fs::exists(evidence_file()));

  pass(T + 31);  // nothing changed
  restart();
  EXPECT_TRUE(listed_by_monitor_status().empty()) << "the file was removed above";
  side.limit_evidence.change([&](auto& times) { times[b] = T + 40; });
  pass(T + 40);
  restart();
  EXPECT_EQ(listed_by_monitor_status(), std::vector<std::string>{b});
}

// Requests the proxy found every account exhausted for ask for an early balancing step; a
// failover that found room, or a limit the pass records, asks nothing.
TEST_F(LimitEvidenceStepTest, ExhaustedAccountsAskForEarlyBalancing) {
  const std::string a = add_account("a");
  BalancingSlots& balancing = state_->balancing();
  ASSERT_TRUE(balancing.pass_gate(T));  // the first step runs at once
  store_->side().rotation_counters.change([](RotationCounters& c) { c.moved = 1; });
  push_events({Event{T - 90, "request", a, "rate_limited"}, Event{T + 5, "request", a, "rate_limited"}});
  pass(T + 10);
  ASSERT_EQ(limits().count(a), 1u) << "the pair of failures records a limit";
  EXPECT_FALSE(balancing.pass_gate(T + 70));

  store_->side().rotation_counters.change([](RotationCounters& c) { c.exhausted = 1; });
  pass(T + 80);
  EXPECT_TRUE(balancing.pass_gate(T + 140));
}

TEST_F(LimitEvidenceStepTest, RequestFailuresLimitOnlyInPairs) {
  const std::string a = add_account("a");
  const std::string b = add_account("b");
  const std::string c = add_account("c");
  const std::string d = add_account("d");
  auto failure = [](int64_t at, const std::string& id) { return Event{at, "request", id, "rate_limited"}; };
  push_events({
      failure(T - 600, a), failure(T - 300, a),  // 300 s apart: a pair
      failure(T - 601, b), failure(T - 300, b),  // 301 s apart: none
      failure(T - 100, c), failure(T - 100, d),  // different accounts never pair
  });
  pass(T);
  const LimitMap after = limits();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after.at(a).until, T - 300 + 900) << "the later of the pair's two holds";
  EXPECT_EQ(after.at(a).confidence, LimitConfidence::attributed);
  EXPECT_EQ(store_->side().limited_accounts.copy(), std::set<std::string>{a});
}

TEST_F(LimitEvidenceStepTest, StaleEvidenceAndDepartedAccountsGo) {
  const std::string a = add_account("a");
  const std::string b = add_account("b");
  LimitEvidence& evidence = state_->limit_evidence();
  auto limit = [](int64_t until) {
    Limit l;
    l.event_id = "e";
    l.source = "managed";
    l.observed_at = until - 120;
    l.until = until;
    return l;
  };
  record_limit(evidence, a, limit(T - 299));
  record_limit(evidence, b, limit(T - 301));
  record_limit(evidence, "departed", limit(T + 600));
  evidence.sessions.with([&](BindingMap& s) {
    s["old"] = {{a}, T - 86400};
    s["mixed"] = {{"departed", a}, T - 10};
    s["only_departed"] = {{"departed"}, T - 10};
  });
  pass(T);
  const LimitMap after = limits();
  EXPECT_EQ(after.size(), 1u);
  EXPECT_TRUE(after.count(a)) << "ended 299 s ago: kept until the grace runs out";
  const BindingMap sessions = evidence.sessions.copy();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions.at("mixed").accounts, std::vector<std::string>{a});
  EXPECT_TRUE(store_->side().limited_accounts.copy().empty()) << "only limits running past now are published";
}

TEST_F(LimitEvidenceStepTest, UsageWindowsReadTheLimitsInForce) {
  const Usage room{{{"five_hour", 20, T + 600}}, 20, T - 30, T + 600, "provider"};
  const std::string a = add_account("a", room);
  const std::string b = add_account("b", room);
  store_->side().limit_evidence.change([&](auto& times) { times[a] = T - 5; });
  pass(T);

  compute_usage_windows(*state_, T);
  auto windows = state_->usage_windows().read(T);
  ASSERT_TRUE(windows);
  EXPECT_FALSE(windows->accounts.at(a).usable);
  EXPECT_EQ(windows->accounts.at(a).free_at, limits().at(a).until);
  EXPECT_TRUE(windows->accounts.at(b).clear);
  EXPECT_EQ(windows->groups.at("default").size(), 2u);

  store_->side().limit_evidence.change([&](auto& times) { times[b] = T + 10; });
  pass(T + 10);
  compute_usage_windows(*state_, T + 59);
  EXPECT_TRUE(state_->usage_windows().read(T + 59)->accounts.at(b).usable) << "at most one computation a minute";
  compute_usage_windows(*state_, T + 60);
  EXPECT_FALSE(state_->usage_windows().read(T + 60)->accounts.at(b).usable);
}

// The person's own Claude Code, signed in to a stored account, with transcripts under a fixture
// home; the account's agent home is "homes/<id>" in the data folder.
class OwnTranscriptTest : public LimitEvidenceStepTest {
 protected:
  void SetUp() override {
    LimitEvidenceStepTest::SetUp();
    account_ = add_account("own", std::nullopt, kProviderId);
    fs::create_directories(own_projects_);
    own_.read_current_sign_in = [this](Provider p) -> SignInReading {
      if (p != Provider::claude) return Error{"External sign-in unavailable or its files are unsafe."};
      ExternalSignIn sign_in;
      sign_in.identity.account_id = signed_in_as_;
      return sign_in;
    };
    own_.recent_claude_transcripts = [this](int64_t) {
      std::vector<std::string> paths;
      for (const auto& entry : fs::directory_iterator(own_projects_)) paths.push_back(entry.path().string());
      return paths;
    };
  }
  static std::string line(const std::string& body, int64_t at) {
    return "{" + body + R"(,"timestamp":")" + *format_unix_time(at) + "\"}\n";
  }
  static constexpr char kProviderId[] = "11111111-2222-4333-8444-555555555555";
  std::string account_;
  std::string signed_in_as_ = kProviderId;
  fs::path own_projects_ = dir_ / "own-home" / "projects" / "work";
  ExternalSignInServices own_;
};

// The account of the person's own sign-in is named in the windows only while the limit resume
// saw a limited session on it in the last 600 s.
TEST_F(OwnTranscriptTest, UsageWindowsNameTheOwnAccountOnlyWhileTheLimitResumeWantsIt) {
  own_home_seen_at().store(0);
  compute_usage_windows(*state_, T, &own_);
  EXPECT_FALSE(state_->usage_windows().read(T)->current_claude_account);
  own_home_seen_at().store(T);
  compute_usage_windows(*state_, T + 60, &own_);
  EXPECT_EQ(state_->usage_windows().read(T + 60)->current_claude_account, account_);
  compute_usage_windows(*state_, T + 600, &own_);
  EXPECT_FALSE(state_->usage_windows().read(T + 600)->current_claude_account) << "600 s after the mark it is not asked";
  // A clock set back below the mark: asked until 600 s after the mark.
  own_home_seen_at().store(T + 5000);
  compute_usage_windows(*state_, T + 1200, &own_);
  EXPECT_EQ(state_->usage_windows().read(T + 1200)->current_claude_account, account_);
  own_home_seen_at().store(0);
}

TEST_F(OwnTranscriptTest, ATranscriptLimitBindsTheOwnAccountAndALaterAnswerWithdrawsIt) {
  // Named pipes among the transcripts, in both homes, must not stall the pass.
  ASSERT_EQ(::mkfifo((own_projects_ / "x.jsonl").c_str(), 0600), 0);
  const fs::path agent_projects = dir_ / "homes" / account_ / "projects" / "work";
  fs::create_directories(agent_projects);
  ASSERT_EQ(::mkfifo((agent_projects / "x.jsonl").c_str(), 0600), 0);

  std::ofstream(own_projects_ / "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0.jsonl")
      << line(R"("type":"user")", T - 200)
      << line(R"("type":"assistant","isApiErrorMessage":true,"error":"rate_limit","quotaLimits":{"resetsAt":)" +
                  std::to_string(T + 3600) + R"(,"rateLimitType":"five_hour"})",
              T - 100);
  pass(T, &own_);
  LimitMap after = limits();
  ASSERT_EQ(after.size(), 1u);
  const Limit& inferred = after.at(account_);
  EXPECT_EQ(inferred.confidence, LimitConfidence::inferred);
  EXPECT_EQ(inferred.source, "claude_code");
  EXPECT_EQ(inferred.kind, LimitKind::quota);
  EXPECT_EQ(inferred.until, T + 3600);
  EXPECT_EQ(inferred.session, "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0");
  EXPECT_EQ(state_->limit_evidence().sessions.copy().at(*inferred.session).accounts, std::vector<std::string>{account_});
  EXPECT_EQ(listed_by_monitor_status(), std::vector<std::string>{account_});
  EXPECT_NE(testing::TempDir::read(evidence_file()).find("native:0f1e2d3c"), std::string::npos);

  // An answer within 120 s of the limit does not count; one after it withdraws the limit.
  std::ofstream(agent_projects / "s.jsonl") << line(R"("type":"assistant","isApiErrorMessage":true)", T + 30)
                                            << line(R"("type":"assistant")", T + 20);
  pass(T + 40, &own_);
  EXPECT_EQ(limits().size(), 1u);
  std::ofstream(agent_projects / "s.jsonl", std::ios::app) << line(R"("type":"assistant")", T + 21);
  pass(T + 50, &own_);
  EXPECT_TRUE(limits().empty());
  EXPECT_TRUE(listed_by_monitor_status().empty());
  auto saved = parse_limit_evidence(testing::TempDir::read(evidence_file()));
  ASSERT_TRUE(saved);
  EXPECT_TRUE(saved->limited.empty());

  // The transcript still shows the error, yet a withdrawn limit stays withdrawn and an idle pass
  // writes nothing.
  fs::remove(evidence_file());
  pass(T + 80, &own_);
  EXPECT_TRUE(limits().empty());
  EXPECT_FALSE(fs::exists(evidence_file()));
}

// A holder that left a map half changed poisons it: the pass leaves that map alone and goes on.
TEST_F(OwnTranscriptTest, APoisonedMapIsLeftAloneAndThePassGoesOn) {
  auto poison = [](auto& guarded) {
    try {
      guarded.with([](auto&) -> int { throw std::runtime_error("holder failed"); });
    } catch (const std::runtime_error&) {
    }
  };
  LimitEvidence& evidence = state_->limit_evidence();
  std::ofstream(own_projects_ / "s.jsonl")
      << line(R"("type":"user")", T - 200)
      << line(R"("type":"assistant","isApiErrorMessage":true,"error":"rate_limit","quotaLimits":{"resetsAt":)" +
                  std::to_string(T + 3600) + "}",
              T - 100);
  poison(evidence.sessions);
  pass(T, &own_);
  EXPECT_TRUE(limits().count(account_)) << "the limit is still recorded";
  EXPECT_TRUE(evidence.sessions.copy().empty()) << "no binding goes into a poisoned map";

  // An answer after the limit would withdraw it, but the limited map is poisoned now.
  const fs::path agent_projects = dir_ / "homes" / account_ / "projects" / "work";
  fs::create_directories(agent_projects);
  std::ofstream(agent_projects / "a.jsonl") << line(R"("type":"assistant")", T + 21);
  poison(evidence.limited);
  pass(T + 50, &own_);
  ASSERT_TRUE(limits().count(account_)) << "nothing is withdrawn from a poisoned map";
  EXPECT_EQ(limits().at(account_).until, T + 3600);
}

TEST_F(OwnTranscriptTest, AfterTheOwnSignInMovesOlderSessionsFollowTheirReset) {
  const std::string reset = R"("quotaLimits":{"resetsAt":)" + std::to_string(T + 3600) + "}";
  const std::string error = R"("type":"assistant","isApiErrorMessage":true,"error":"rate_limit")";
  std::ofstream(own_projects_ / "first.jsonl") << line(R"("type":"user")", T - 300) << line(error + "," + reset, T - 100);
  pass(T, &own_);
  ASSERT_EQ(limits().at(account_).until, T + 3600);

  const std::string other_provider_id = "22222222-2222-4333-8444-555555555555";
  const std::string other = add_account("other", std::nullopt, other_provider_id);
  signed_in_as_ = other_provider_id;
  pass(T + 100, &own_);  // the own sign-in counts from T + 160 on

  // Sessions that began before the move: one hit shares the first account's reset, one has no
  // reset at all, and one lies 10 s from a failed request the proxy saw.
  std::ofstream(own_projects_ / "older.jsonl") << line(R"("type":"user")", T - 800) << line(error + "," + reset, T + 200);
  std::ofstream(own_projects_ / "unknown.jsonl") << line(R"("type":"user")", T - 800) << line(error, T + 210);
  std::ofstream(own_projects_ / "fresh.jsonl") << line(R"("type":"user")", T + 170) << line(error, T + 220);
  push_events({Event{T + 230, "request", account_, "rate_limited"}});
  pass(T + 250, &own_);

  const LimitMap after = limits();
  EXPECT_EQ(after.size(), 1u) << "the account signed in now is not limited";
  EXPECT_TRUE(after.count(account_));
  const BindingMap sessions = state_->limit_evidence().sessions.copy();
  EXPECT_EQ(sessions.at("older").accounts, std::vector<std::string>{account_});
  EXPECT_FALSE(sessions.count("unknown")) << "an old session without a reset is dropped";
  EXPECT_FALSE(sessions.count("fresh")) << "a hit beside a proxy failure is the same failure";
}

// When the program itself switches Claude Code to another account, the sign-in counts from a
// minute after that moment, not from the first pass that notices the change.
TEST_F(OwnTranscriptTest, TheProgramsOwnSwitchCountsFromItsMoment) {
  pass(T, &own_);
  const std::string other_provider_id = "22222222-2222-4333-8444-555555555555";
  const std::string other = add_account("other", std::nullopt, other_provider_id);
  signed_in_as_ = other_provider_id;
  state_->remember_recent_value(other_provider_id, T + 100);
  const std::string error = R"("type":"assistant","isApiErrorMessage":true,"error":"rate_limit")";
  std::ofstream(own_projects_ / "s.jsonl")
      << line(R"("type":"user")", T + 150)
      << line(error + R"(,"quotaLimits":{"resetsAt":)" + std::to_string(T + 3600) + "}", T + 162);
  pass(T + 170, &own_);
  const LimitMap after = limits();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after.at(other).until, T + 3600);
}

TEST_F(OwnTranscriptTest, NothingIsReadWithoutTheOwnSignIn) {
  std::ofstream(own_projects_ / "s.jsonl")
      << line(R"("type":"assistant","isApiErrorMessage":true,"error":"rate_limit")", T - 100);
  pass(T);  // the pass may not read own sign-ins
  EXPECT_TRUE(limits().empty());
  own_.read_current_sign_in = [](Provider) -> SignInReading { return Error{"off"}; };
  pass(T, &own_);
  EXPECT_TRUE(limits().empty());
}

}  // namespace
}  // namespace lanternwick
