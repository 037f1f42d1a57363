// `snapshot` through the window's command road beside the same operation over the control
// channel, against one account service booted in this process on a temporary data folder:
// - window: `invoke_handler` with the page's call, the operation command's task, the slot's
//   running service, `run_window_operation`, and the answer back through the answer channel (what
//   the shell does for a page call, without the web view's own message passing);
// - control: `forward_operation_to_owner`, as the `lanternwick` tool does it (descriptor, hello
//   proof, one exchange on a fresh loopback connection).
// Prints p50 and p99 of each and the ratios window / control.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <unistd.h>
#include <memory>
#include <vector>

#include "app/commands/command_table.h"
#include "app/commands/native_language.h"
#include "app/commands/service_slot.h"
#include "app/commands/stop_origin.h"
#include "app/shell/fake_desktop_shell.h"
#include "async/async_runtime.h"
#include "core/credentials/credential_storage.h"
#include "runtime/service/owner_or_here.h"
#include "runtime/service/service.h"

namespace lanternwick {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRounds = 2000;

struct Percentiles {
  double p50 = 0;
  double p99 = 0;
};

Percentiles percentiles(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms[ms.size() * 99 / 100]};
}

int run() {
  auto runtime = AsyncRuntime::start({.worker_threads = 2});
  if (!runtime.ok()) return 1;
  const std::filesystem::path folder = std::filesystem::temp_directory_path() /
                                       ("lanternwick-window-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);

  ServiceSlot::Options options;
  options.data_folder = folder;
  options.starter = [](std::filesystem::path data) -> Task<Result<ServiceHandle>> {
    std::shared_ptr<CredentialStorage> storage = std::make_shared<MemoryCredentialStorage>();
    co_return co_await boot_service(std::move(data), std::move(storage));
  };
  AppContext app;
  app.slot = std::make_shared<ServiceSlot>(std::move(options));
  app.shell = std::make_shared<FakeDesktopShell>();
  app.runtime = runtime->get();
  app.stop_origin = std::make_shared<StopOriginCell>();
  app.language = std::make_shared<NativeLanguage>([] { return false; });
  if (!(*runtime)->block_on(app.slot->ensure_account_service()).ok()) return 1;

  auto window_call = [&] {
    std::promise<CommandAnswer> answered;
    auto answer = answered.get_future();
    invoke_handler(CommandCall{"snapshot", json::Value::object(),
                               AnswerChannel([&](CommandAnswer a) { answered.set_value(std::move(a)); })},
                   app);
    return answer.get().ok();
  };
  auto control_call = [&] {
    Operation snapshot{op::Snapshot{}};
    auto outcome = (*runtime)->block_on(forward_operation_to_owner(folder, snapshot));
    return outcome.kind == ControlOutcome::Kind::answered;
  };

  auto measure = [](auto&& one) {
    std::vector<double> ms;
    for (int i = 0; i < kRounds / 10; ++i) one();  // warm-up
    for (int i = 0; i < kRounds; ++i) {
      const auto start = Clock::now();
      if (!one()) return std::vector<double>{};
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    return ms;
  };
  const auto window = measure(window_call);
  const auto control = measure(control_call);
  if (window.empty() || control.empty()) {
    std::fprintf(stderr, "a snapshot failed\n");
    return 1;
  }
  const Percentiles w = percentiles(window);
  const Percentiles c = percentiles(control);
  std::printf("snapshot through the window's command road: p50 %8.3f ms, p99 %8.3f ms (%d calls)\n", w.p50, w.p99,
              kRounds);
  std::printf("snapshot over the control channel:          p50 %8.3f ms, p99 %8.3f ms (%d calls)\n", c.p50, c.p99,
              kRounds);
  std::printf("ratio window / control: p50 %.2f, p99 %.2f\n", w.p50 / c.p50, w.p99 / c.p99);

  auto handle = (*runtime)->block_on(app.slot->take_running_service());
  if (handle) (*runtime)->block_on(stop_account_service(std::move(*handle)));
  std::filesystem::remove_all(folder);
  return 0;
}

}  // namespace
}  // namespace lanternwick

int main() { return lanternwick::run(); }
