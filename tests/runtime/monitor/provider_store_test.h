// Monitor tests against a provider stand-in: a store in a temporary data folder, a runtime of two
// workers, the fake provider and an event log under the folder's "logs", and usage-check settings
// that point every provider base the usage check and the renewal read (Claude, ChatGPT) at the
// fake. Test-only; any thread.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "async/async_runtime.h"
#include "async/http/http_client.h"
#include "core/records/credential.h"
#include "runtime/monitor/account_usage_check.h"
#include "tests/support/fake_provider.h"
#include "tests/support/store_fixture.h"

namespace lanternwick::testing {

// The token endpoint's answer to a refresh: the new tokens, their lifetime and the account.
inline std::string token_answer(const std::string& access, const std::string& refresh,
                                const std::string& expires = "3600", const std::string& account = "acct-1") {
  return R"({"access_token":")" + access + R"(","refresh_token":")" + refresh + R"(","expires_in":)" + expires +
         R"(,"scope":"user:inference user:profile","account":{"uuid":")" + account + R"("}})";
}

// A Claude OAuth sign-in.
inline Credential oauth(std::string access, std::string refresh, int64_t expires_at) {
  Credential c;
  c.access_token = std::move(access);
  c.refresh_token = std::move(refresh);
  c.expires_at = expires_at;
  return c;
}

inline UsageFetchSettings fake_usage_fetch(const FakeProvider& fake, EventLog* log) {
  UsageFetchSettings fetch;
  fetch.client = HttpClient::create().value();
  const std::string base = fake.base_url();
  fetch.environment = [base](const std::string& name) -> std::optional<std::string> {
    if (name == "LANTERNWICK_CLAUDE_BASE" || name == "LANTERNWICK_CHATGPT_BASE") return base;
    return std::nullopt;
  };
  fetch.timeout = std::chrono::seconds(5);
  fetch.log = log;
  return fetch;
}

class ProviderStoreTest : public StoreTest {
 protected:
  ProviderStoreTest() {
    RuntimeConfig config;
    config.worker_threads = 2;
    runtime_ = std::move(AsyncRuntime::start(config)).value();
    fake_ = std::make_unique<FakeProvider>(*runtime_);
    EXPECT_TRUE(log_.install(LogSettings{.folder = dir_.path() / "logs"}));
    open();
  }

  std::unique_ptr<AsyncRuntime> runtime_;
  std::unique_ptr<FakeProvider> fake_;
  EventLog log_{clock_};
};

}  // namespace lanternwick::testing
