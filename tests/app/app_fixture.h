// An application without a display for the window commands' tests: a real runtime, a real account
// service booted on a temporary data folder (secrets in memory), the fake desktop shell, and a way
// to make one page call and wait for its answer.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "app/commands/command_table.h"
#include "app/commands/native_language.h"
#include "app/commands/service_slot.h"
#include "app/commands/stop_origin.h"
#include "app/shell/fake_desktop_shell.h"
#include "async/async_sync.h"
#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "core/credentials/credential_storage.h"
#include "runtime/service/service.h"
#include "tests/support/temp_dir.h"

namespace lanternwick::testing {

struct PageAnswer {
  bool known = false;
  // Answered at all (a call to an unknown name is released unanswered).
  bool answered = false;
  CommandAnswer answer = json::Value();
  // The answer as the page would see it: JSON text, or the error text.
  std::string text() const { return answer.ok() ? json::write_value(*answer) : answer.message(); }
  std::string code() const { return answer.ok() ? std::string() : answer.code(); }
};

class AppFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = AsyncRuntime::start({.worker_threads = 2});
    ASSERT_TRUE(started.ok());
    runtime_ = std::move(started).value();
    data_ = dir_.path() / "data";
    make_app(/*smoke=*/false);
  }

  void TearDown() override {
    if (!app_.slot) return;
    auto handle = runtime_->block_on(app_.slot->take_running_service());
    if (handle) runtime_->block_on(stop_account_service(std::move(*handle)));
  }

  void make_app(bool smoke) {
    ServiceSlot::Options options;
    options.data_folder = data_;
    options.smoke = smoke;
    options.starter = [this](std::filesystem::path folder) -> Task<Result<ServiceHandle>> {
      ++boots_;
      if (hold_boot_) co_await hold_boot_->wait_open(std::chrono::seconds(60));
      std::shared_ptr<CredentialStorage> storage = std::make_shared<MemoryCredentialStorage>();
      co_return co_await boot_service(std::move(folder), std::move(storage));
    };
    app_.slot = std::make_shared<ServiceSlot>(std::move(options));
    app_.shell = shell_;
    app_.runtime = runtime_.get();
    app_.stop_origin = std::make_shared<StopOriginCell>();
    app_.language = std::make_shared<NativeLanguage>([] { return false; });
    app_.smoke_folder = smoke ? std::optional(data_) : std::nullopt;
    app_.print_line = [this](const std::string& line) { printed_ += line + "\n"; };
  }

  // One page call; waits for its answer (a known command answers exactly once).
  PageAnswer call(const std::string& name, const std::string& args = "{}") {
    auto parsed = json::read_strict(args);
    EXPECT_TRUE(parsed.ok()) << args;
    auto promise = std::make_shared<std::promise<CommandAnswer>>();
    auto future = promise->get_future();
    auto count = std::make_shared<std::atomic<int>>(0);
    CommandCall page_call{name, parsed.ok() ? *parsed : json::Value(),
                          AnswerChannel([promise, count](CommandAnswer answer) {
                            if (count->fetch_add(1) == 0) promise->set_value(std::move(answer));
                          })};
    PageAnswer out;
    out.known = invoke_handler(std::move(page_call), app_);
    if (future.wait_for(std::chrono::seconds(out.known ? 60 : 0)) == std::future_status::ready) {
      out.answered = true;
      out.answer = future.get();
    }
    return out;
  }

  bool service_running() { return runtime_->block_on(app_.slot->running_service()) != nullptr; }

  TempDir dir_;
  std::filesystem::path data_;
  std::unique_ptr<AsyncRuntime> runtime_;
  std::shared_ptr<FakeDesktopShell> shell_ = std::make_shared<FakeDesktopShell>();
  AppContext app_;
  std::atomic<int> boots_{0};
  // When set, every boot waits until it opens.
  std::shared_ptr<AsyncGate> hold_boot_;
  std::string printed_;
};

}  // namespace lanternwick::testing
