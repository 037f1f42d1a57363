#include "runtime/monitor/kimi_usage_step.h"
#include "runtime/monitor/monitor_loop.h"

#include <array>
#include <charconv>
#include <exception>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/log/event_log.h"
#include "runtime/monitor/account_service_check.h"
#include "runtime/monitor/agent_home_step.h"
#include "runtime/monitor/closing_steps.h"
#include "runtime/monitor/continuity_step.h"
#include "runtime/monitor/handovers_step.h"
#include "runtime/monitor/housekeeping_step.h"
#include "runtime/monitor/balancing_step.h"
#include "runtime/monitor/limit_evidence_step.h"
#include "runtime/monitor/machine_feed_step.h"
#include "runtime/monitor/project_folders_step.h"
#include "runtime/monitor/remote_usage_step.h"
#include "runtime/monitor/renewal_pass.h"
#include "runtime/monitor/renewal_schedule.h"
#include "runtime/monitor/rotation_step.h"
#include "runtime/monitor/usage_check_step.h"
#include "runtime/monitor/usage_checks.h"
#include "runtime/monitor/usage_upkeep.h"

namespace lanternwick {
namespace {

namespace asio = boost::asio;

Task<bool> take_slow_counters(PassContext& pass) {
  AccountStore& store = *pass.runtime.store();
  const uint64_t vault = store.take_slowest_credential_read_ms();
  const uint64_t metadata = store.take_slowest_save_ms();
  if (vault >= 1000) log_event("vault_slow", {{"ms", vault}});
  if (metadata >= 1000) log_event("metadata_write_slow", {{"ms", metadata}});
  co_return true;
}

Task<bool> note_claude_sign_in(PassContext& pass) {
  auto snapshot = read_store(*pass.runtime.store());
  if (!snapshot.ok()) co_return true;
  for (const Account& account : (*snapshot)->accounts) {
    if (account.provider == Provider::claude && account.kind == AccountKind::oauth) pass.has_claude_oauth = true;
  }
  co_return true;
}

inline constexpr int64_t kOwnSignInRenewalGap = 180;

// The agents' own sign-ins (whose sign-in Claude Code holds among them) are looked after at most
// once every 180 s (one gate, set here) and only while renewals are switched on.
Task<bool> renew_own_sign_ins(PassContext& pass) {
  const int64_t now = pass.now_secs();
  const int64_t since = now - pass.state.last_renewal_at;
  if (!pass.runtime.renewal()->renewal_switch.load() || (since >= 0 && since < kOwnSignInRenewalGap)) co_return true;
  RenewalServices services = renewal_services(pass.runtime);
  co_await renew_sign_ins(services, pass.runtime, pass.state.swap, pass.has_claude_oauth);
  pass.state.last_renewal_at = now;  // a run given up midway is run again by the next pass
  co_return true;
}

struct PassStep {
  std::string_view name;
  bool native;      // runs only with native access
  bool stop_after;  // the stop is looked at after it
  StepBody body;    // none: this build does not carry the step's work
};

constexpr std::array<PassStep, 22> kPassSteps = {{
    {"slow_counters", false, false, take_slow_counters},
    {"claude_sign_in_presence", true, false, note_claude_sign_in},
    {"sign_in_renewal", true, false, renew_own_sign_ins},
    {"backups_list", true, false, run_backup_job},
    {"account_service_check", true, false, start_account_service_check},
    {"limit_evidence", false, true,
     [](PassContext& pass) -> Task<bool> {
       limit_evidence_step(pass.runtime, pass.native_access && pass.has_claude_oauth, pass.now_secs());
       co_return true;
     }},
    {"suggestions_and_settling", true, true, suggestions_and_settling},
    {"agent_homes", true, true, agent_homes_step},
    {"usage_gate_upkeep", false, false, keep_usage_gate},
    {"pass_snapshot", false, false, take_pass_snapshot},
    {"usage_due_list", false, false, build_usage_due_list},
    {"renewal_schedule", true, false, renew_scheduled_sign_ins},
    {"usage_checks", false, false, run_usage_checks},
    {"usage_confirmation", false, false, confirm_rotation_candidates},
    {"rotation", false, false, rotate_groups},
    {"balancing", false, false,
     [](PassContext& pass) -> Task<bool> {
       co_await balancing_step(pass.runtime, pass.now_secs());
       co_return true;
     }},
    {"continuity", false, false,
     [](PassContext& pass) -> Task<bool> {
       co_await continuity_step(pass.runtime, pass.now_secs());
       co_return true;
     }},
    {"machine_feed", false, false,
     [](PassContext& pass) -> Task<bool> {
       co_await run_machine_feed_step(pass.runtime, pass.now_secs());
       co_return true;
     }},
    {"kimi_usage", false, false,
     [](PassContext& pass) -> Task<bool> {
       KimiBase base = process_kimi_base();
       co_await run_kimi_usage_step(pass.runtime, pass.now_secs(), std::move(base));
       co_return true;
     }},
    {"handovers", false, false, handovers_step},
    {"housekeeping", false, false, run_housekeeping},
    {"remote_usage_and_closing", false, false,
     [](PassContext& pass) -> Task<bool> {
       co_await remote_usage_step(pass);
       co_return co_await close_pass(pass);
     }},
}};

const std::array<std::string_view, kPassSteps.size()> kStepNames = [] {
  std::array<std::string_view, kPassSteps.size()> names{};
  for (size_t i = 0; i < kPassSteps.size(); ++i) names[i] = kPassSteps[i].name;
  return names;
}();

// Opens the gate when the loop ends, however it ends.
struct OpenOnExit {
  std::shared_ptr<AsyncGate> gate;
  std::weak_ptr<RuntimeState> runtime;
  ~OpenOnExit() {
    if (auto live = runtime.lock()) live->set_monitor_running(false);
    if (gate) gate->open();
  }
};

}  // namespace

std::span<const std::string_view> monitor_pass_steps() { return kStepNames; }

std::chrono::seconds monitor_interval(const std::optional<std::string>& variable) {
  if (!variable) return kMonitorInterval;
  int seconds = 0;
  auto [end, ec] = std::from_chars(variable->data(), variable->data() + variable->size(), seconds);
  if (ec != std::errc() || end != variable->data() + variable->size() || seconds < 1 || seconds > 30) {
    return kMonitorInterval;
  }
  return std::chrono::seconds(seconds);
}

Task<void> monitor_pass(MonitorState& state, std::shared_ptr<RuntimeState> runtime, bool native_access, uint64_t now,
                        MonitorStop& stop, const std::function<void(std::string_view)>& on_step,
                        const std::function<UsageCheckServices(RuntimeState&)>& services) {
  auto usage = std::make_shared<const UsageCheckServices>(services ? services(*runtime) : usage_services(*runtime));
  PassContext pass{state, *runtime, native_access, now, stop, usage->engine, usage};
  for (const PassStep& step : kPassSteps) {
    if (step.native && !native_access) continue;
    if (on_step) on_step(step.name);
    if (step.body) {
      const bool go_on = co_await step.body(pass);
      if (!go_on) co_return;
    }
    if (step.stop_after && stop.get()) co_return;
  }
}

namespace {

// The passes on their grid until the stop or the end of the runtime state.
Task<void> run_passes(std::shared_ptr<MonitorStop> stop, std::weak_ptr<RuntimeState> runtime,
                      const MonitorOptions& options) {
  using namespace asio::experimental::awaitable_operators;
  MonitorStop::Watcher watcher = stop->watch();
  const auto start = std::chrono::steady_clock::now();
  auto next_tick = start;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  MonitorState state;
  for (;;) {
    timer.expires_at(next_tick);
    auto changed = watcher.changed();
    auto woke = co_await (timer.async_wait(asio::use_awaitable) || std::move(changed));
    if (woke.index() == 1) break;  // the stop changed or its sender is gone
    if (stop->get()) break;
    // The next tick is the first point of the grid after now: a missed tick fired just now.
    const auto now_steady = std::chrono::steady_clock::now();
    const auto periods = (now_steady - start) / options.interval + 1;
    next_tick = start + periods * std::chrono::duration_cast<std::chrono::steady_clock::duration>(options.interval);

    auto live = runtime.lock();
    if (!live) break;
    const uint64_t now = static_cast<uint64_t>(options.clock->unix_now_secs());
    bool panicked = false;
    try {
      co_await monitor_pass(state, live, options.native_access, now, *stop, options.on_step, options.services);
    } catch (...) {  // whatever a pass throws ends only that pass
      panicked = true;
    }
    // A cancelled loop ends here: what the pass threw then is the cancellation, not a fault.
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) break;
    if (panicked) {
      log_event("pass_panicked");
      state = MonitorState{};
    }
  }
}

}  // namespace

Task<void> monitor_loop(std::shared_ptr<MonitorStop> stop, std::weak_ptr<RuntimeState> runtime,
                        std::shared_ptr<AsyncGate> finished, MonitorOptions options) {
  OpenOnExit on_exit{std::move(finished), runtime};
  if (auto live = runtime.lock()) live->set_monitor_running(true);
  co_await run_passes(stop, runtime, options);
}

}  // namespace lanternwick
