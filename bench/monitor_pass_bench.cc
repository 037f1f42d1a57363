// One monitor pass over a full store (256 accounts, the most it holds) of which none is due, beside one commit of the
// same store on the same disk-backed folder. An idle pass reads and decides but commits and
// writes nothing, so it should cost no more than one commit: after the runs it prints the ratio
// (pass time / commit time); the aim is at most 1. It also times the pass's coverage update on
// its own (the once-a-minute limit lifted for every run) and prints its ratio to one commit.
//
// The folder is made under LANTERNWICK_BENCH_DIR when set, else under the current folder (the
// system's temporary folder is often memory-backed, which would hide the cost of the syncs).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "async/async_runtime.h"
#include "bench/bench_support.h"
#include "core/credentials/credential_storage.h"
#include "core/records/policy_records.h"
#include "core/store/account_store.h"
#include "runtime/monitor/coverage_step.h"
#include "runtime/monitor/monitor_loop.h"

namespace lanternwick {
namespace {

constexpr int kAccounts = 256;  // the most a store holds

const std::filesystem::path& bench_folder() { return bench::bench_folder("monitor-bench"); }

[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "monitor bench: %s\n", message.c_str());
  std::abort();
}

int64_t wall_now() { return static_cast<int64_t>(std::time(nullptr)); }

// 256 enabled Claude OAuth accounts in five groups, each read a minute ago and next due in a day,
// each with a sign-in that expires in a week.
struct Fixture {
  std::unique_ptr<AsyncRuntime> runtime;
  std::shared_ptr<AccountStore> store;
  std::shared_ptr<RuntimeState> state;

  Fixture() {
    RuntimeConfig config;
    config.worker_threads = 2;
    runtime = std::move(AsyncRuntime::start(config)).value();
    const auto folder = bench_folder() / "store";
    std::filesystem::remove_all(folder);
    auto storage = std::make_shared<MemoryCredentialStorage>();
    const int64_t now = wall_now();
    Snapshot s;
    for (int n = 0; n < kAccounts; ++n) {
      char id[40];
      std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", n + 1);
      Account a;
      a.id = id;
      a.label = "Account " + std::to_string(n);
      a.pool = "group-" + std::to_string(n % 5);
      a.enabled = true;
      a.created_at = now - 86'400;
      a.usage = Usage{{{"five_hour", 40, now + 10'000}, {"seven_day", 55, now + 500'000}}, 55, now - 60, std::nullopt,
                      "claude_oauth"};
      a.usage_health = UsageHealth{"ok", now - 60, now + 86'400};
      Credential c;
      c.access_token = "token-" + std::to_string(n);
      c.refresh_token = "refresh-" + std::to_string(n);
      c.expires_at = now + 7 * 86'400;
      if (!storage->write_secret(a.id, c).ok()) std::abort();
      s.accounts.push_back(a);
    }
    for (int g = 0; g < 5; ++g) {
      s.policies.push_back(default_rotation_policy(Provider::claude, "group-" + std::to_string(g)));
      s.routes["claude:group-" + std::to_string(g)] = s.accounts[static_cast<size_t>(g)].id;
    }
    auto opened = open_account_store(folder, storage);
    if (!opened.ok()) fail(opened.message());
    store = *opened;
    auto guard = lock_store_writes(*store);
    auto committed = commit_snapshot(*guard, std::move(s));
    if (!committed.ok()) fail(committed.message());
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_IdlePass(benchmark::State& state) {
  Fixture& f = fixture();
  auto runtime_state = std::make_shared<RuntimeState>(f.store, f.store->data_folder());
  MonitorState monitor;
  auto stop = std::make_shared<MonitorStop>(false);
  const uint64_t commits = f.store->commit_count();
  for (auto _ : state) {
    f.runtime->block_on(monitor_pass(monitor, runtime_state, true, static_cast<uint64_t>(wall_now()), *stop));
  }
  if (f.store->commit_count() != commits) state.SkipWithError("an idle pass committed");
  state.SetItemsProcessed(state.iterations());
}

void BM_CoverageUpdate(benchmark::State& state) {
  Fixture& f = fixture();
  auto runtime_state = std::make_shared<RuntimeState>(f.store, f.store->data_folder());
  for (auto _ : state) {
    runtime_state->coverage_run_stamp().store(0);
    update_coverage_state(*runtime_state, wall_now());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_StoreCommit(benchmark::State& state) {
  Fixture& f = fixture();
  int64_t n = 0;
  for (auto _ : state) {
    auto guard = lock_store_writes(*f.store);
    Snapshot copy = clone_snapshot(guard->committed());
    copy.accounts[static_cast<size_t>(n % kAccounts)].label = "Label " + std::to_string(n);
    ++n;
    if (!commit_snapshot(*guard, std::move(copy)).ok()) {
      state.SkipWithError("commit failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_IdlePass)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CoverageUpdate)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StoreCommit)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace lanternwick

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::printf("folder: %s\naccounts: %d\n", lanternwick::bench_folder().c_str(), lanternwick::kAccounts);
  lanternwick::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double pass = reporter.seconds("BM_IdlePass/real_time");
  const double commit = reporter.seconds("BM_StoreCommit/real_time");
  if (pass > 0 && commit > 0) {
    std::printf("idle pass: %.3f ms; store commit: %.3f ms\n", pass * 1e3, commit * 1e3);
    std::printf("ratio (idle pass time / store commit time): %.2f (aim: at most 1)\n", pass / commit);
  }
  const double coverage = reporter.seconds("BM_CoverageUpdate/real_time");
  if (coverage > 0 && commit > 0) {
    std::printf("coverage update: %.3f ms; ratio (coverage update time / store commit time): %.2f\n", coverage * 1e3,
                coverage / commit);
  }
  benchmark::Shutdown();
  std::filesystem::remove_all(lanternwick::bench_folder());
  return 0;
}
