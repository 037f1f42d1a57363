// Handing an account over and reading the record on the other side, through the executor against
// a real store and data folder (no running service).
#include "runtime/handlers/handover_handlers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "base/json/json_writer.h"
#include "core/accounts/handover_record.h"
#include "core/accounts/settings_signer.h"
#include "core/remote/seat_journal.h"
#include "runtime/executor/executor.h"
#include "runtime/handlers/login_handlers.h"
#include "tests/runtime/monitor/provider_store_test.h"

namespace lanternwick {
namespace {

using json::Value;
using testing::id;
namespace msg = handover_message;

class Handovers : public testing::ProviderStoreTest {
 protected:
  Handovers() {
    const Status stored = change([&](Snapshot& s) {
      s.projects = {testing::group("web", "/work/web")};
      Account a = testing::account(1, "web");
      a.external_identity = ExternalIdentity{"acct-1", std::nullopt, "me@example.com"};
      s.accounts = {a, testing::account(2, "default", Provider::claude, AccountKind::setup_token),
                    testing::account(3, "default")};
      s.accounts[1].enabled = false;
    });
    EXPECT_TRUE(stored.ok()) << stored.message();
  }
  Result<Value> run(Operation operation) {
    return runtime_->block_on(execute_operation(std::move(operation), store_, dir_.path(), nullptr, TaskContext{}));
  }
  Result<Value> hand_over(const std::string& account, const std::string& to) {
    op::HandOver request;
    request.id = account;
    request.to = to;
    return run(Operation(request));
  }
  Result<Value> receive(const Value& record, std::optional<std::string> signer, bool apply) {
    op::ReceiveHandover request;
    request.record = record;
    request.signer = std::move(signer);
    request.apply = apply;
    return run(Operation(request));
  }
  std::string signer_key() { return load_settings_signer(dir_.path(), *store_, 0).value().public_key; }
  static std::string refusal(const Result<Value>& r) { return r.ok() ? std::string("(none)") : r.message(); }
  static std::string text(const Value& v, const char* key) {
    const Value* found = v.find(key);
    return found ? json::write_value(*found) : "(none)";
  }
};

TEST_F(Handovers, SignsTheRecordMarksTheAccountElsewhereAndJournalsTheSeat) {
  Result<Value> answer = hand_over(id(1), "  studio ");
  ASSERT_TRUE(answer.ok()) << answer.message();
  EXPECT_EQ(text(*answer, "location"), R"("studio")");
  EXPECT_EQ(text(*answer, "marked_elsewhere"), "true");
  const Handover record = read_handover_document(*answer).value();
  EXPECT_EQ(record.to, "studio");
  EXPECT_EQ(record.account_id, "acct-1");
  EXPECT_EQ(record.groups, (std::vector<GroupRef>{{"web", "Group web"}}));
  const SignatureCheck check = check_signature(handover_signed_bytes(record), record.signature, signer_key());
  EXPECT_EQ(check.state, "signed");
  EXPECT_EQ(check.expected, true);

  const Snapshot after = current();
  EXPECT_FALSE(after.accounts[0].enabled);
  EXPECT_TRUE(after.elsewhere.contains(id(1)));
  EXPECT_EQ(after.locations.at(id(1)), "studio");
  const std::vector<Seat> seats = read_seats(dir_.path(), 10);
  ASSERT_EQ(seats.size(), 1u);
  EXPECT_EQ(seats[0].event, "handed_over");
  EXPECT_EQ(seats[0].machine, "  studio ");  // as asked
  EXPECT_EQ(seats[0].pool, "web");
  EXPECT_EQ(seats[0].ordered_by, "agent");

  EXPECT_EQ(refusal(hand_over(id(1), "studio")), msg::kAlreadyElsewhere);
}

// A clock that moves on by five seconds after every reading.
class SteppingClock : public Clock {
 public:
  std::chrono::system_clock::time_point wall_now() const override {
    return std::chrono::system_clock::time_point(std::chrono::seconds(next_.fetch_add(5)));
  }
  std::chrono::steady_clock::time_point steady_now() const override { return {}; }

 private:
  mutable std::atomic<int64_t> next_{1'700'000'000};
};

class HandoverTimes : public Handovers {
 protected:
  HandoverTimes() {
    store_.reset();
    store_ = open_account_store(dir_.path(), vault_, stepping_).value();
  }
  ~HandoverTimes() override { store_.reset(); }
  SteppingClock stepping_;
};

// The seat record is appended once the hand-over is signed and stored, at the time of its append.
TEST_F(HandoverTimes, TheSeatRecordTakesTheTimeOfItsAppend) {
  Result<Value> answer = hand_over(id(1), "studio");
  ASSERT_TRUE(answer.ok()) << answer.message();
  const Handover record = read_handover_document(*answer).value();
  const std::vector<Seat> seats = read_seats(dir_.path(), 10);
  ASSERT_EQ(seats.size(), 1u);
  EXPECT_GT(seats[0].at, record.at);
}

TEST_F(Handovers, RefusalsComeInTheOrderOfTheChecks) {
  const std::string eighty(80, 'x');
  struct Case {
    std::string account, to, message;
  };
  const Case cases[] = {
      {"nobody", "studio", msg::kAccountNotFound},
      {id(2), "studio", msg::kOnlySignIns},  // a setup token, also turned off
      {id(3), "   ", msg::kBadPlace},
      {id(3), "two\nlines", msg::kBadPlace},
      {id(3), eighty + "y", msg::kBadPlace},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal(hand_over(c.account, c.to)), c.message) << c.to;
  EXPECT_TRUE(read_seats(dir_.path(), 10).empty());
  // Eighty characters that are not all ASCII fit.
  std::string wide;
  for (int i = 0; i < 80; ++i) wide += "\xC3\xA9";
  EXPECT_TRUE(hand_over(id(3), wide).ok());
}

TEST_F(Handovers, ReceivingPreviewsChecksTheSignerAndNeedsTheService) {
  Result<Value> given = hand_over(id(1), "studio");
  ASSERT_TRUE(given.ok()) << given.message();
  const std::string key = signer_key();

  Result<Value> preview = receive(*given, " " + key + " ", false);
  ASSERT_TRUE(preview.ok()) << preview.message();
  EXPECT_EQ(text(*preview, "signature"), R"("signed")");
  EXPECT_EQ(text(*preview, "signer"), "\"" + key + "\"");
  EXPECT_EQ(text(*preview, "group"), R"({"name":"Group web","pool":"web"})");
  EXPECT_EQ(text(*preview, "pool"), R"("web")");
  // This very store holds the account (turned off), so it is held here.
  EXPECT_EQ(text(*preview, "held"), "true");

  EXPECT_EQ(refusal(receive(*given, std::nullopt, true)), msg::kNameTheKey);
  EXPECT_EQ(refusal(receive(*given, key, true)), msg::kAlreadyHeld);
  Value tampered = *given->find("record");
  for (json::Member& m : tampered.members()) {
    if (m.key == "label") m.value = Value::string("Someone else");
  }
  EXPECT_EQ(refusal(receive(tampered, std::nullopt, false)), msg::kNotSignedByKey);
  const std::string other_key = std::string(43, 'A') + "=";
  EXPECT_EQ(refusal(receive(*given, other_key, false)), msg::kNotSignedByKey);

  // A record of an account not held here gets as far as the sign-in, which needs the service.
  ASSERT_TRUE(change([&](Snapshot& s) { s.accounts[0].external_identity.reset(); }).ok());
  EXPECT_EQ(refusal(receive(*given, key, true)), kNeedsRunningService);
  EXPECT_EQ(refusal(receive(Value::object({{"format", Value::string("x")}}), std::nullopt, false)), kNotAHandover);
}

}  // namespace
}  // namespace lanternwick
