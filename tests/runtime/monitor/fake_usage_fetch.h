// Usage-check settings for tests: a client of its own, and every provider base the usage check and
// the renewal read (Claude, ChatGPT) pointed at the fake provider. Test-only; any thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "async/http/http_client.h"
#include "runtime/monitor/account_usage_check.h"
#include "tests/support/fake_provider.h"

namespace lanternwick::testing {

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

}  // namespace lanternwick::testing
