// The admission hook as real child processes: shell scripts in a temporary data folder.
#include "core/sessions/admission_decision.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "tests/support/process_log.h"
#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;
using Kind = AdmissionDecision::Kind;

std::string log_text() { return testing::process_log_text(); }

// Whether the process is gone or only waits to be reaped.
bool ended(const std::string& pid) {
  std::ifstream stat("/proc/" + pid + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  return text.empty() || (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z');
}

class AdmissionHook : public ::testing::Test {
 protected:
  AdmissionHook() { start_ = log_text().size(); }
  std::string hook(const std::string& body) {
    const fs::path script = dir_.write("hook.sh", "#!/bin/sh\n" + body + "\n");
    fs::permissions(script, fs::perms::owner_all);
    return script.string();
  }
  void config(const std::string& text) {
    const fs::path path = dir_.write("admission.json", text);
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
  }
  std::optional<AdmissionDecision> ask(const std::string& lane = "other") {
    return read_admission_decision(dir_.path(), lane, "new", "promote");
  }
  std::string logged() { return log_text().substr(start_); }
  testing::TempDir dir_;
  size_t start_ = 0;
};

TEST_F(AdmissionHook, ADeferIsClampedAndTheHookGetsTheStartsWords) {
  EXPECT_FALSE(ask());
  const std::string args = (dir_.path() / "args").string();
  config(R"({"command":[")" + hook("echo \"$@\" > " + args + "\necho '{\"decision\":\"defer\",\"retry_after_seconds\":90000}'") +
         R"(","first"]})");
  auto decision = ask();
  ASSERT_TRUE(decision);
  EXPECT_EQ(decision->kind, Kind::defer);
  EXPECT_EQ(decision->retry_after_seconds, 3600u);
  EXPECT_EQ(testing::TempDir::read(args), "first --lane other --session new --kind promote --json\n");
  EXPECT_NE(logged().find(R"("outcome":"defer")"), std::string::npos) << logged();
  // The protected lanes never ask.
  EXPECT_EQ(ask("hotfix")->kind, Kind::start);
}

TEST_F(AdmissionHook, AHelperHoldingTheOutputNeitherHangsTheDecisionNorOutlivesIt) {
  const std::string pid_file = (dir_.path() / "helper.pid").string();
  config(R"({"command":[")" + hook("sleep 60 &\necho $! > " + pid_file + "\necho '{\"decision\":\"start\"}'") +
         R"("],"timeout_seconds":1})");
  auto decision = ask();
  ASSERT_TRUE(decision);
  EXPECT_EQ(decision->kind, Kind::start);
  const std::string pid = testing::TempDir::read(pid_file).substr(0, testing::TempDir::read(pid_file).find('\n'));
  while (!ended(pid)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

TEST_F(AdmissionHook, ASlowHookIsKilledWithItsGroupAndDecidesOnError) {
  const std::string pid_file = (dir_.path() / "helper.pid").string();
  config(R"({"command":[")" + hook("sleep 60 &\necho $! > " + pid_file + "\nsleep 60") +
         R"("],"timeout_seconds":1,"on_error":"defer"})");
  auto decision = ask();
  ASSERT_TRUE(decision);
  EXPECT_EQ(decision->kind, Kind::defer);
  EXPECT_EQ(decision->retry_after_seconds, 0u);
  EXPECT_NE(logged().find(R"("outcome":"error")"), std::string::npos) << logged();
  const std::string text = testing::TempDir::read(pid_file);
  const std::string pid = text.substr(0, text.find('\n'));
  while (!ended(pid)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

TEST_F(AdmissionHook, BadFilesAndBadAnswers) {
  const std::string good = hook("echo '{\"decision\":\"later\"}'");
  const struct {
    std::string text;
    std::optional<Kind> expected;
    const char* outcome;
  } cases[] = {
      {R"({"command":["relative"]})", std::nullopt, "invalid"},
      {R"({"command":[]})", std::nullopt, "invalid"},
      {R"({"command":[")" + good + R"("],"extra":1})", std::nullopt, "invalid"},
      {R"({"command":[")" + good + R"("],"on_error":"later"})", std::nullopt, "invalid"},
      {R"({"command":[")" + good + R"("]} x)", std::nullopt, "invalid"},
      {R"({"command":[")" + good + R"("]})", Kind::start, "error"},  // an unknown decision: on_error
      {R"([[")" + good + R"("],1,"defer"])", Kind::defer, "error"},
  };
  for (const auto& c : cases) {
    config(c.text);
    const size_t before = log_text().size();
    auto decision = ask();
    EXPECT_EQ(decision ? std::optional<Kind>(decision->kind) : std::nullopt, c.expected) << c.text;
    EXPECT_NE(log_text().substr(before).find(std::string(R"("outcome":")") + c.outcome), std::string::npos) << c.text;
  }
  config(R"({"command":[")" + hook("head -c 5000 /dev/zero | tr '\\0' ' '\necho '{\"decision\":\"start\"}'") + R"("]})");
  EXPECT_EQ(ask()->kind, Kind::start);  // an answer over 4096 bytes fails; on_error starts
  EXPECT_NE(logged().rfind(R"("outcome":"error")"), std::string::npos);

  // A good answer from a hook that fails is no answer.
  size_t before = log_text().size();
  config(R"({"command":[")" + hook("echo '{\"decision\":\"defer\"}'\nexit 1") + R"("]})");
  EXPECT_EQ(ask()->kind, Kind::start);
  EXPECT_NE(log_text().substr(before).find(R"("outcome":"error")"), std::string::npos);

  // A file reached through a link is not read.
  before = log_text().size();
  const fs::path real = dir_.write("real.json", R"({"command":["/bin/true"]})");
  fs::remove(dir_.path() / "admission.json");
  fs::create_symlink(real, dir_.path() / "admission.json");
  EXPECT_FALSE(ask());
  EXPECT_NE(log_text().substr(before).find(R"("outcome":"unreadable")"), std::string::npos);
}

// The hook's time limit and a defer's wait are whole numbers of any size, brought into their
// bounds; a wait that is no whole number counts as none.
TEST(AdmissionNumbers, AreBroughtIntoTheirBounds) {
  const struct {
    const char* timeout;
    uint32_t seconds;
  } limits[] = {{"", 10}, {R"(,"timeout_seconds":0)", 0}, {R"(,"timeout_seconds":120)", 120},
                {R"(,"timeout_seconds":5000000000)", 30}, {R"(,"timeout_seconds":18446744073709551615)", 30}};
  for (const auto& c : limits) {
    const std::string text = std::string(R"({"command":["/bin/true"])") + c.timeout + "}";
    const std::optional<lanternwick::AdmissionHook> hook = read_admission_hook(text);
    ASSERT_TRUE(hook) << text;
    EXPECT_EQ(std::clamp<uint64_t>(hook->timeout_seconds, 1, 30), std::clamp<uint64_t>(c.seconds, 1, 30)) << text;
  }
  EXPECT_FALSE(read_admission_hook(R"({"command":["/bin/true"],"timeout_seconds":-1})"));
  EXPECT_FALSE(read_admission_hook(R"({"command":["/bin/true"],"on_error":"Defer"})"));

  const struct {
    const char* retry;
    uint32_t seconds;
  } waits[] = {{"", 0},
               {R"(,"retry_after_seconds":90)", 90},
               {R"(,"retry_after_seconds":90000)", 3600},
               {R"(,"retry_after_seconds":18446744073709551615)", 3600},
               {R"(,"retry_after_seconds":-5)", 0},
               {R"(,"retry_after_seconds":12.5)", 0},
               {R"(,"retry_after_seconds":"90")", 0}};
  for (const auto& c : waits) {
    const std::string text = std::string(R"({"decision":"defer")") + c.retry + ",\"other\":[1]}\n";
    const std::optional<AdmissionDecision> answer = read_admission_answer(text);
    ASSERT_TRUE(answer) << text;
    EXPECT_EQ(answer->kind, Kind::defer) << text;
    EXPECT_EQ(answer->retry_after_seconds, c.seconds) << text;
  }
  for (const char* bad : {R"({"decision":"Start"})", R"({"decision":1})", R"({})", R"([{"decision":"start"}])"}) {
    EXPECT_FALSE(read_admission_answer(bad)) << bad;
  }
}

}  // namespace
}  // namespace lanternwick
