// The Secret Service layer against a real gnome-keyring-daemon on a private session bus (each
// test runs inside scripts/with-keyring).
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>

#include "platform/secret_service.h"
#include "tests/support/child_process.h"
#include "tests/support/keyring.h"

namespace lanternwick::platform {
namespace {

constexpr char kService[] = "lanternwick.test";
constexpr char kAccount[] = "8f14e45f-ceea-467e-a1d6-1c8b2f3a4b5c";

std::string read_data(std::string_view account) {
  SecretRead read = secret_read(kService, account);
  EXPECT_EQ(read.outcome, SecretOutcome::done);
  return read.data;
}

TEST(SecretService, WritesReadsUpdatesAndDeletes) {
  EXPECT_EQ(secret_read(kService, kAccount).outcome, SecretOutcome::absent);
  EXPECT_EQ(secret_update(kService, kAccount, "x"), SecretOutcome::absent);
  EXPECT_EQ(secret_delete(kService, kAccount), SecretOutcome::absent);
  EXPECT_EQ(secret_find(kService, kAccount).outcome, SecretOutcome::absent);

  // Any bytes, a NUL included, come back as written.
  const std::string first("first\0secret", 12);
  ASSERT_EQ(secret_add(kService, kAccount, kService, first), SecretOutcome::done);
  EXPECT_EQ(read_data(kAccount), first);
  // A second addition changes nothing; an update replaces the data of the one item.
  EXPECT_EQ(secret_add(kService, kAccount, kService, "other"), SecretOutcome::exists);
  EXPECT_EQ(read_data(kAccount), first);
  ASSERT_EQ(secret_update(kService, kAccount, "second"), SecretOutcome::done);
  EXPECT_EQ(read_data(kAccount), "second");
  // Another account or service is another item.
  EXPECT_EQ(secret_read(kService, "other-account").outcome, SecretOutcome::absent);
  EXPECT_EQ(secret_read("lanternwick.other", kAccount).outcome, SecretOutcome::absent);

  SecretItemFacts facts = secret_find(kService, kAccount);
  EXPECT_EQ(facts.outcome, SecretOutcome::done);
  EXPECT_GT(facts.created, 1'700'000'000);
  EXPECT_GE(facts.modified, facts.created);

  ASSERT_EQ(secret_delete(kService, kAccount), SecretOutcome::done);
  EXPECT_EQ(secret_read(kService, kAccount).outcome, SecretOutcome::absent);
}

TEST(SecretService, FindsAnItemThatAnotherProgramWrote) {
  auto stored = testing::run_child({"/usr/bin/secret-tool", "store", "--label=Codex Auth", "service", kService,
                                    "account", kAccount, "origin", "another-tool"},
                                   {}, "their secret");
  ASSERT_EQ(stored.exit_code, 0) << stored.err;
  EXPECT_EQ(read_data(kAccount), "their secret");
  EXPECT_EQ(secret_add(kService, kAccount, kService, "ours"), SecretOutcome::exists);
  EXPECT_EQ(secret_delete(kService, kAccount), SecretOutcome::done);
  auto left = testing::run_child({"/usr/bin/secret-tool", "lookup", "origin", "another-tool"}, {});
  EXPECT_NE(left.exit_code, 0);
}

TEST(SecretService, ALockedCollectionIsRefusedWithoutAPrompt) {
  ASSERT_EQ(secret_add(kService, kAccount, kService, "secret"), SecretOutcome::done);
  testing::lock_keyring();
  EXPECT_EQ(secret_read(kService, kAccount).outcome, SecretOutcome::refused);
  EXPECT_EQ(secret_delete(kService, kAccount), SecretOutcome::refused);
  EXPECT_EQ(secret_find(kService, kAccount).outcome, SecretOutcome::refused);
  EXPECT_EQ(secret_update(kService, kAccount, "new"), SecretOutcome::refused);
  EXPECT_EQ(secret_add(kService, "another-account", kService, "new"), SecretOutcome::refused);
}

TEST(SecretService, AServiceThatDoesNotAnswerEndsAtTheDeadline) {
  const char* pid_text = std::getenv("LANTERNWICK_TEST_KEYRING_PID");
  ASSERT_NE(pid_text, nullptr);
  const pid_t daemon = static_cast<pid_t>(std::atoi(pid_text));
  ASSERT_EQ(secret_add(kService, kAccount, kService, "secret"), SecretOutcome::done);
  ASSERT_EQ(::kill(daemon, SIGSTOP), 0);
  const SecretRead read = secret_read(kService, kAccount, std::chrono::milliseconds(200));
  ::kill(daemon, SIGCONT);
  EXPECT_EQ(read.outcome, SecretOutcome::failed);
  EXPECT_EQ(read_data(kAccount), "secret");
}

}  // namespace
}  // namespace lanternwick::platform
