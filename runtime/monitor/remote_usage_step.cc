#include "runtime/monitor/remote_usage_step.h"

#include <atomic>
#include <thread>

#include "async/blocking.h"
#include "core/remote/remote_usage_refresh.h"
#include "platform/thread_name.h"

namespace lanternwick {
namespace {

// Set by the starter with an exchange, cleared by the refresh thread when it ends.
std::atomic<bool> refresh_busy{false};

}  // namespace

bool remote_usage_refresh_running() { return refresh_busy.load(); }

bool start_remote_usage_refresh(const std::filesystem::path& data_dir, std::shared_ptr<const Snapshot> snapshot,
                                int64_t now, SshRunner runner) {
  if (!snapshot || snapshot->machines.empty()) return false;
  if (!remote_refresh_due(*snapshot, read_remote_usage(data_dir), now)) return false;
  if (refresh_busy.exchange(true)) return false;
  if (!runner) runner = ssh_runner(ssh_limit(kRefreshSshLimit));
  try {
    std::thread([data_dir, snapshot = std::move(snapshot), now, runner = std::move(runner)] {
      platform::name_this_thread("remote-usage");
      const RefreshCounts counts = read_remote_tool_state(data_dir, *snapshot, now, runner, process_event_log());
      log_event("remote_usage", {{"read", counts.read}, {"failed", counts.failed}});
      refresh_busy.store(false, std::memory_order_release);
    }).detach();
  } catch (const std::system_error&) {
    refresh_busy.store(false, std::memory_order_release);
    return false;
  }
  return true;
}

Task<bool> remote_usage_step(PassContext& pass) {
  const std::filesystem::path data_dir = pass.runtime.data_dir();
  std::shared_ptr<const Snapshot> snapshot = pass.pass_snapshot;
  const int64_t now = pass.now_secs();
  run_blocking([&] { (void)start_remote_usage_refresh(data_dir, snapshot, now); });
  co_return true;
}

}  // namespace lanternwick
