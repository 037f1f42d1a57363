// The rules the service applies to an operation before it runs: read or change, the client's
// deadline, the operator's words, the request context and the entries' refusals.
#include <gtest/gtest.h>

#include "runtime/operations/operation_classes.h"
#include "runtime/operations/operation_json.h"
#include "runtime/operations/operation_variants.h"
#include "runtime/operations/operator_words.h"
#include "runtime/operations/request_context.h"
#include "tests/support/process_log.h"

namespace lanternwick {
namespace {

Operation read(const std::string& text) {
  auto op = parse_operation(text);
  EXPECT_TRUE(op.ok()) << text;
  return op.ok() ? std::move(*op) : Operation();
}

TEST(OperationClasses, ReadsAndChanges) {
  const struct {
    const char* text;
    bool read;
  } cases[] = {
      {R"({"operation":"snapshot"})", true},
      {R"({"operation":"status"})", true},
      {R"({"operation":"monitor_status"})", false},
      {R"({"operation":"revealed","inner":{"operation":"snapshot"}})", true},
      {R"({"operation":"capacity"})", true},
      {R"({"operation":"capacity","enforce":false})", false},
      {R"({"operation":"capacity","clear":true})", false},
      {R"({"operation":"remove","id":"a"})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_read_operation(read(c.text)), c.read) << c.text;
}

// Store-changing operations wait for the operation lock; launch-like ones run in a launch scope.
TEST(OperationClasses, StoreChangingAndLaunchLike) {
  const struct {
    const char* text;
    bool direct;
    bool launch_like;
  } cases[] = {
      {R"({"operation":"dispatch","working_directory":"/w","workflow_id":"wf_0123456789abcdef","handoff_id":"h",)"
       R"("reason":"request","permissions":"ask","timeout_minutes":10})", false, true},
      {R"({"operation":"start_overflow","working_directory":"/w","provider":"claude"})", true, false},
      {R"({"operation":"session_ended","launch_id":"L","exit_code":0})", true, false},
      {R"({"operation":"dispatch_stop","launch_id":"L"})", true, false},
      {R"({"operation":"backup_now"})", false, false},
  };
  for (const auto& c : cases) {
    const Operation operation = read(c.text);
    EXPECT_EQ(is_direct_operation(operation), c.direct) << c.text;
    EXPECT_EQ(is_launching_operation(operation), c.launch_like) << c.text;
  }
}

TEST(OperationClasses, ClientDeadlines) {
  const struct {
    const char* text;
    int seconds;
  } cases[] = {
      {R"({"operation":"status"})", 30},
      {R"({"operation":"machines","live":true})", 120},
      {R"({"operation":"machines"})", 30},
      {R"({"operation":"targets","probe":true})", 420},
      // The key-vault read alone may take a minute: the client must outwait the start.
      {R"({"operation":"dispatch","working_directory":"/w","workflow_id":"wf_0123456789abcdef","handoff_id":"h",)"
       R"("reason":"request","permissions":"ask","timeout_minutes":10})", 420},
      {R"({"operation":"remove_project","pool":"p","by":"cli"})", 180},
      {R"({"operation":"session_end","launch_id":"L"})", 30},
      {R"({"operation":"session_end","launch_id":"L","target":"box"})", 420},
      {R"({"operation":"revealed","inner":{"operation":"session_rows"}})", 120},
      // One launched wrapper is looked through, after one reveal; a reveal inside it is not.
      {R"({"operation":"launched","by":{"surface":"cli"},"inner":{"operation":"send_account","id":"a","to":"box"}})",
       600},
      {R"({"operation":"launched","by":{"surface":"cli"},"inner":{"operation":"revealed","inner":)"
       R"({"operation":"send_account","id":"a","to":"box"}}})",
       30},
  };
  for (const auto& c : cases) EXPECT_EQ(control_deadline(read(c.text)).count(), c.seconds) << c.text;
}

TEST(OperatorWords, ScopeRefusesWhatOnlyTheWindowMayDo) {
  EXPECT_EQ(operator_words_scope(read(R"({"operation":"remove_project","pool":"p","by":"window"})")),
            kOnlyWindowAnswers);
  EXPECT_EQ(operator_words_scope(read(R"({"operation":"remove_project","pool":"p","by":"cli"})")), std::nullopt);
  EXPECT_EQ(operator_words_scope(read(R"({"operation":"revealed","inner":{"operation":"remove_project","pool":"p","by":"operator"}})")),
            kOnlyWindowAnswers);
  EXPECT_EQ(operator_words_scope(read(R"({"operation":"on_operators_word","decision":{"by":"operator","instruction":"i","at":"2026-01-01T00:00:00Z","source":"s"},"inner":{"operation":"status"}})")),
            kWordsOpenOnly);
  EXPECT_EQ(operator_words_scope(read(R"({"operation":"status"})")), std::nullopt);
}

TEST(OperatorWords, WordsMustBeCompleteAndPlausible) {
  auto words = [](std::string by, std::string instruction, std::string at, std::string source) {
    op::Decision d;
    d.by = std::move(by);
    d.instruction = std::move(instruction);
    d.at = std::move(at);
    d.source = std::move(source);
    return check_operator_words(d).has_value();
  };
  const std::string at = "2026-03-04T05:06:07+02:00";
  std::string cyrillic;
  for (int i = 0; i < 500; ++i) cyrillic += "\u0436";
  EXPECT_FALSE(words("operator", std::string(500, 'x'), at, "chat"));
  EXPECT_FALSE(words("operator", cyrillic, at, "chat"));
  EXPECT_TRUE(words("operator", std::string(501, 'x'), at, "chat"));
  EXPECT_TRUE(words("Operator", "do it", at, "chat"));
  EXPECT_TRUE(words("operator", "   ", at, "chat"));
  EXPECT_TRUE(words("operator", "do it", "2026-03-04", "chat"));
  EXPECT_FALSE(words("operator", "do it", "2026-03-04T05:06:07.5Z", std::string(200, 's')));
  EXPECT_TRUE(words("operator", "do it", at, std::string(201, 's')));
}

// A date-time names a day of its month: the thirty-first of February is no time at all.
TEST(OperatorWords, AtMustNameARealCalendarTime) {
  const struct {
    const char* at;
    bool date_time;
  } cases[] = {
      {"2024-02-29T10:00:00Z", true},       {"2026-12-31t23:59:60z", true},
      {"2026-02-29T10:00:00Z", false},      {"2026-02-31T10:00:00+01:00", false},
      {"2026-04-31T10:00:00Z", false},      {"2026-03-04 05:06:07Z", false},
      {"2026-03-04T05:06:07", false},       {"2026-03-04T24:00:00Z", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_rfc3339_date_time(c.at), c.date_time) << c.at;
}

TEST(RequestContext, TakesOffOneRevealedAndNamesTheInnermost) {
  auto plain = build_request_context(read(R"({"operation":"status"})"));
  EXPECT_FALSE(plain.revealed);
  auto revealed = build_request_context(read(R"({"operation":"revealed","inner":{"operation":"remove","id":"a"}})"));
  EXPECT_TRUE(revealed.revealed);
  EXPECT_EQ(revealed.operation.wire_name(), "remove");
  EXPECT_EQ(operation_name(read(R"({"operation":"revealed","inner":{"operation":"revealed","inner":{"operation":"status"}}})")),
            "status");
}

// The reveal is logged under the innermost operation's name, once, while only the outer wrapper
// comes off; a name is the same stored text every time.
TEST(RequestContext, LogsTheRevealUnderTheInnermostName) {
  const size_t before = testing::logged_count({"isolation_revealed", R"("operation":"status")"});
  auto context = build_request_context(
      read(R"({"operation":"revealed","inner":{"operation":"launched","by":{"surface":"cli"},"inner":{"operation":"status"}}})"));
  EXPECT_TRUE(context.revealed);
  EXPECT_EQ(context.operation.wire_name(), "launched");
  EXPECT_EQ(testing::logged_count({"isolation_revealed", R"("operation":"status")"}), before + 1);
  build_request_context(read(R"({"operation":"status"})"));
  EXPECT_EQ(testing::logged_count({"isolation_revealed", R"("operation":"status")"}), before + 1);

  const Operation launched = read(R"({"operation":"launched","by":{"surface":"cli"},"inner":{"operation":"snapshot"}})");
  const std::string_view first = operation_name(launched);
  EXPECT_EQ(first, "snapshot");
  EXPECT_EQ(operation_name(launched).data(), first.data());
  EXPECT_EQ(operation_name(read(R"({"operation":"snapshot"})")).data(), first.data());
}

}  // namespace
}  // namespace lanternwick
