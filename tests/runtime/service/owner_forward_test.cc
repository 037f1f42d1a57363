// A launched operation that an earlier owner cannot read is sent again without its wrapper, once,
// on a new connection; every other refusal is the answer as it came. An operation that may not be
// taken from outside the window is judged by the owner, or refused here before the store is taken.
#include "runtime/service/owner_or_here.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>

#include "base/json/json_writer.h"
#include "core/credentials/credential_storage.h"
#include "core/store/account_store.h"
#include "runtime/control/owner_version.h"
#include "runtime/operations/operation_json.h"
#include "runtime/operations/operator_words.h"
#include "tests/support/process_log.h"
#include "tests/support/scripted_owner.h"
#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

using testing::http_answer;
using testing::proof_body;
using testing::ScriptedAnswer;

constexpr char kStatus[] = R"({"operation":"status"})";
const std::string kLaunchedStatus = std::string(R"({"operation":"launched","by":{"surface":"cli"},"inner":)") + kStatus + "}";

TEST(ForwardToOwner, AnEarlierOwnerGetsTheLaunchedOperationsInnerOnceMore) {
  const struct {
    const char* what;
    std::string version;
    std::string operation;
    bool refuses_all;  // the owner refuses the inner operation too
    std::vector<std::string> posted;
    std::string failure;  // empty: answered
    size_t retries_logged;
  } cases[] = {
      {"earlier owner", "0.7.100", kLaunchedStatus, false, {kLaunchedStatus, kStatus}, "", 1},
      {"earlier owner that knows neither", "0.7.100", kLaunchedStatus, true, {kLaunchedStatus, kStatus},
       version_message::kOwnerEarlier, 1},
      {"later owner", "0.7.200", kLaunchedStatus, false, {kLaunchedStatus}, version_message::kClientEarlier, 0},
      {"launched inside revealed", "0.7.100",
       std::string(R"({"operation":"revealed","inner":)") + kLaunchedStatus + "}", false,
       {std::string(R"({"operation":"revealed","inner":)") + kLaunchedStatus + "}"}, version_message::kOwnerEarlier,
       0},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    const testing::ScriptedOwner owner(dir.path(), [&](const std::string& head, const std::string& body) {
      if (head.starts_with("GET /v1/hello ")) {
        return ScriptedAnswer{http_answer(200, "x-lanternwick-version: " + c.version + "\r\n", proof_body(head))};
      }
      if (c.refuses_all || body.find(R"("launched")") != std::string::npos) {
        return ScriptedAnswer{http_answer(400, "", "")};
      }
      return ScriptedAnswer{http_answer(200, "", R"({"status":"ok","value":)" + body + "}")};
    });
    auto operation = parse_operation(c.operation);
    ASSERT_TRUE(operation.ok()) << c.what;
    const size_t logged = testing::logged_count({"launch_record", R"("outcome":"owner_older")"});
    boost::asio::io_context io;
    auto sent = boost::asio::co_spawn(io, forward_operation_to_owner(dir.path(), std::move(*operation)),
                                      boost::asio::use_future);
    io.run();
    const ControlOutcome outcome = sent.get();
    if (c.failure.empty()) {
      ASSERT_EQ(outcome.kind, ControlOutcome::Kind::answered) << c.what << ": " << outcome.failure;
      EXPECT_EQ(json::write_value(outcome.value), kStatus) << c.what;
    } else {
      EXPECT_EQ(outcome.kind, ControlOutcome::Kind::failed) << c.what;
      EXPECT_EQ(outcome.failure, c.failure) << c.what;
    }
    EXPECT_EQ(owner.posted(), c.posted) << c.what;
    EXPECT_EQ(testing::logged_count({"launch_record", R"("outcome":"owner_older")"}), logged + c.retries_logged)
        << c.what;
  }
}

// What only the window may do is the owner's to judge: it is sent, and the owner's answer comes
// back. Without an owner the run here refuses it before it takes the store: with the store held
// by another instance the refusal, not the wait for the store, is the answer.
TEST(PerformOperation, TheOwnerJudgesWhatOnlyTheWindowMayDoAndARunHereRefusesItFirst) {
  const struct {
    const char* operation;
    const char* message;
  } cases[] = {
      {R"({"operation":"set_ceiling","scope":{"kind":"project","pool":"p"},"usd":5,"by":"window"})",
       kOnlyWindowAnswers},
      {R"({"operation":"revealed","inner":{"operation":"remove_project","pool":"p","by":"operator"}})",
       kOnlyWindowAnswers},
      {R"({"operation":"on_operators_word","decision":{"by":"operator","instruction":"i",)"
       R"("at":"2026-01-01T00:00:00Z","source":"s"},"inner":{"operation":"status"}})",
       kWordsOpenOnly},
  };
  auto runtime = AsyncRuntime::start();
  ASSERT_TRUE(runtime.ok()) << runtime.message();
  for (const auto& c : cases) {
    auto operation = parse_operation(c.operation);
    ASSERT_TRUE(operation.ok()) << c.operation << ": " << operation.message();
    {
      testing::TempDir dir;
      std::atomic<int> posted{0};
      const testing::ScriptedOwner owner(dir.path(), [&](const std::string& head, const std::string&) {
        if (head.starts_with("GET /v1/hello ")) {
          return ScriptedAnswer{http_answer(200, "x-lanternwick-version: " + std::string(kLanternwickVersion) + "\r\n",
                                            proof_body(head))};
        }
        ++posted;
        return ScriptedAnswer{http_answer(200, "", R"({"status":"ok","value":{"owner":true}})")};
      });
      const Result<json::Value> answer = (*runtime)->block_on(perform_operation(*operation, dir.path()));
      EXPECT_EQ(answer.ok() ? json::write_value(*answer) : answer.message(), R"({"owner":true})") << c.operation;
      EXPECT_EQ(posted.load(), 1) << c.operation;
    }
    testing::TempDir dir;
    auto held = open_account_store(dir.path(), std::make_shared<MemoryCredentialStorage>());
    ASSERT_TRUE(held.ok()) << held.message();
    const Result<json::Value> answer = (*runtime)->block_on(
        perform_operation(*operation, dir.path(), {std::chrono::milliseconds(20), std::chrono::milliseconds(0)}));
    EXPECT_EQ(answer.ok() ? "answered" : answer.message(), c.message) << c.operation;
  }
}

}  // namespace
}  // namespace lanternwick
