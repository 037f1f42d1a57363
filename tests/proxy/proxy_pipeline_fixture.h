// The proxy on a store of the test's own, with a provider stand-in on a loopback runtime of its
// own: the fixture of the request pipeline's tests. Each test runs on the test's thread; the
// proxy and the stand-in run on their runtimes' loops.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async/http/http_client.h"
#include "core/accounts/account_edits.h"
#include "core/accounts/account_selection.h"
#include "core/accounts/agent_keys.h"
#include "proxy/proxy_server.h"
#include "tests/support/fake_provider.h"
#include "tests/support/store_fixture.h"

namespace lanternwick {

inline std::string error_body(std::string_view message) {
  return R"({"error":{"message":")" + std::string(message) + R"(","type":"lanternwick_error"}})";
}

class ProxyPipelineTest : public testing::StoreTest {
 protected:
  explicit ProxyPipelineTest(size_t workers = 2) {
    RuntimeConfig config;
    config.worker_threads = workers;
    runtime_ = std::move(AsyncRuntime::start(config)).value();
    fake_runtime_ = std::move(AsyncRuntime::start(config)).value();
    fake_ = std::make_unique<testing::FakeProvider>(*fake_runtime_);
    client_ = std::move(HttpClient::create()).value();
    open();
  }
  ~ProxyPipelineTest() override {
    if (proxy_) runtime_->block_on(stop_proxy_server(*proxy_, std::chrono::seconds(2)));
  }

  // Every upstream base at `base`, the fake's unless given.
  void start(ProxyConfig config = {}, std::optional<std::string> base = std::nullopt) {
    config.claude_base = config.openai_base = config.chatgpt_base = base.value_or(fake_->base_url());
    config.store = store_;
    config.bind_retry_wait = std::chrono::milliseconds(1);
    auto started = runtime_->block_on(start_proxy_server(std::move(config)));
    ASSERT_TRUE(started.ok()) << started.message();
    proxy_.emplace(std::move(*started));
  }

  std::string url(const std::string& path) { return "http://" + proxy_->address() + path; }

  HttpOutcome<ClientResponse> post(const std::string& path, HttpHeaders headers, std::string body = "{}") {
    ClientRequest request;
    request.method = "POST";
    request.url = url(path);
    request.headers = std::move(headers);
    request.body = std::move(body);
    return runtime_->block_on(client_->send(std::move(request)));
  }
  HttpHeaders bearer(const std::string& secret) { return {{"authorization", "Bearer " + secret}}; }

  // An account of `pool` saved with its sign-in and made the pool's selected one when asked.
  Account add_account(const std::string& label, const std::string& token, bool select,
                      AccountKind kind = AccountKind::oauth, Provider provider = Provider::claude,
                      std::optional<std::string> provider_account = std::nullopt) {
    SaveAccountRequest request;
    request.label = label;
    request.provider = provider;
    request.kind = kind;
    request.pool = "default";
    request.credential = testing::sign_in(token);
    request.credential.account_id = provider_account;
    request.placement = false;
    auto saved = save_account(*store_, request);
    EXPECT_TRUE(saved.ok()) << saved.message();
    if (select) {
      EXPECT_TRUE(select_pool_account(*store_, provider, "default", saved->id, std::nullopt, std::nullopt, true).ok());
    }
    return *saved;
  }

  // A machine-wide OpenRouter key, and overflow settings that let the group's requests go to it.
  void allow_paid_tokens() {
    ASSERT_TRUE(save_agent_key(*store_, "openrouter", std::nullopt, "sk-or-machine", std::nullopt).ok());
    const auto overflow = store_->data_folder() / "overflow.json";
    std::ofstream(overflow) << R"({"on":true,"decision":{"by":"test","reason":"none left","at":1}})";
    std::filesystem::permissions(overflow, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }

  std::vector<Event> events() { return current().events; }
  size_t count_events(const std::string& detail) {
    size_t n = 0;
    for (const auto& e : events()) n += e.detail == detail;
    return n;
  }

  std::unique_ptr<AsyncRuntime> runtime_;
  std::unique_ptr<AsyncRuntime> fake_runtime_;
  std::unique_ptr<testing::FakeProvider> fake_;
  std::shared_ptr<HttpClient> client_;
  std::optional<ProxyHandle> proxy_;
};


}  // namespace lanternwick
