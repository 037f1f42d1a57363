// The Kimi readings against a stand-in for Kimi's coding API: what each answer of "/me" and
// "/usages" makes of a usage status, of the monitor's windows and of a sign-in check.
#include "runtime/handlers/kimi_usage_reads.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/json/json_writer.h"
#include "core/kimi/kimi_usage.h"
#include "tests/support/fake_provider.h"
#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;
using testing::FakeAnswer;

constexpr int64_t kNow = 1'800'000'000;
constexpr char kUsages[] = R"({"usages":{"limit_7d":{"used_ratio":0.5}}})";

class KimiUsageReads : public ::testing::Test {
 protected:
  KimiUsageReads() {
    RuntimeConfig config;
    config.worker_threads = 1;
    runtime_ = std::move(AsyncRuntime::start(config)).value();
    fake_ = std::make_unique<testing::FakeProvider>(*runtime_);
    fs::create_directories(home_ / "credentials");
    std::ofstream(home_ / "credentials" / "kimi-code-env-1.json")
        << R"({"access_token":"t","expires_at":)" << kNow + 7200 << "}";
  }
  std::string base() const { return fake_->base_url() + "/coding/v1"; }
  std::string usage() {
    return json::write_value(runtime_->block_on(read_kimi_usage(home_.path(), "global", base(), kNow, {})));
  }

  testing::TempDir home_;
  std::unique_ptr<AsyncRuntime> runtime_;
  std::unique_ptr<testing::FakeProvider> fake_;
};

TEST_F(KimiUsageReads, UsageStatusFromBothAnswers) {
  // "/me" failing costs only the nickname and the tier.
  fake_->enqueue("GET", "/coding/v1/me", FakeAnswer::json(500, ""));
  fake_->enqueue("GET", "/coding/v1/usages", FakeAnswer::json(200, kUsages));
  EXPECT_EQ(usage(), R"({"checked_at":1800000000,"error":null,"nickname":null,"signed_in":true,"tier":null,)"
                     R"("windows":[{"name":"7d","resets_at":null,"used_percent":50.0}]})");

  fake_->enqueue("GET", "/coding/v1/me", FakeAnswer::json(200, R"({"nickname":"n","user_level_name":"pro"})"));
  fake_->enqueue("GET", "/coding/v1/usages", FakeAnswer::json(401, ""));
  EXPECT_EQ(usage(), R"({"error":"Kimi refused this sign-in. Sign in to the account again.","nickname":"n",)"
                     R"("signed_in":false,"tier":"pro"})");

  // A 200 whose body never comes whole is an answer that cannot be read, not a missing one.
  FakeAnswer endless = FakeAnswer::json(200, "{");
  endless.generate = [] { return std::optional<std::string>(std::string(64 * 1024, ' ')); };
  fake_->enqueue("GET", "/coding/v1/me", FakeAnswer::json(404, ""));
  fake_->enqueue("GET", "/coding/v1/usages", std::move(endless));
  EXPECT_EQ(usage(), R"({"error":"Kimi answered with something Lanternwick cannot read. Try again later.",)"
                     R"("nickname":null,"signed_in":true,"tier":null})");
}

TEST_F(KimiUsageReads, WindowsAndSignInCheck) {
  fake_->enqueue("GET", "/coding/v1/usages", FakeAnswer::json(429, ""));
  EXPECT_EQ(runtime_->block_on(read_kimi_windows(home_.path(), "global", base(), kNow, {})), std::nullopt);
  fake_->enqueue("GET", "/coding/v1/usages", FakeAnswer::json(200, "[]"));
  EXPECT_EQ(json::write_value(*runtime_->block_on(read_kimi_windows(home_.path(), "global", base(), kNow, {}))), "[]");

  const std::string address = base();
  const KimiBase kimi = [address](std::string_view) { return address; };
  fake_->enqueue("GET", "/coding/v1/usages", FakeAnswer::json(404, ""));
  Result<bool> checked = runtime_->block_on(check_kimi_sign_in(home_.path(), "global", kNow, kimi, {}));
  EXPECT_EQ(checked.ok() ? "answered" : checked.message(), kimi_message::kNoFigures);
  // A token within a minute of its end is not sent.
  const size_t asked = fake_->requests().size();
  checked = runtime_->block_on(check_kimi_sign_in(home_.path(), "global", kNow + 7170, kimi, {}));
  ASSERT_TRUE(checked.ok());
  EXPECT_FALSE(*checked);
  EXPECT_EQ(fake_->requests().size(), asked);
}

}  // namespace
}  // namespace lanternwick
