#include "runtime/monitor/handovers_step.h"

#include <chrono>
#include <optional>
#include <variant>

#include "async/blocking.h"
#include "core/agents/brindlepost_tool.h"
#include "core/log/event_log.h"
#include "core/sessions/handover_records.h"
#include "core/sessions/handover_switch.h"
#include "core/sessions/terminal_opener.h"
#include "runtime/handlers/handover_take.h"
#include "runtime/handlers/spend_gate.h"
#include "runtime/monitor/fallback_walk.h"
#include "runtime/sessions/start_admission.h"

namespace lanternwick {
namespace {

using Steady = std::chrono::steady_clock;

constexpr std::chrono::seconds kBudget{20};
constexpr std::chrono::seconds kReserve{12};
constexpr int64_t kWaitBeforeOpening = 120;
constexpr size_t kNewestKept = 16;

}  // namespace

Task<void> open_waiting_handovers(std::shared_ptr<RuntimeState> runtime, int64_t now) {
  const std::filesystem::path data_dir = runtime->data_dir();
  const std::shared_ptr<AccountStore> store = runtime->store();
  Result<Snapshot> snapshot = run_blocking([&] { return snapshot_copy(*store); });
  if (!run_blocking([&] { return sweep_handovers(data_dir, now); })) co_return;
  const std::vector<HandoverOffer> offers = run_blocking([&] { return list_handovers(data_dir); });
  const size_t skip = offers.size() >= kNewestKept ? offers.size() - kNewestKept : 0;
  const Steady::time_point deadline = Steady::now() + kBudget;
  const bool console = console_present(now);
  int64_t gate_deferred = 0;
  int64_t held_for_console = 0;
  int64_t held_at_capacity = 0;
  for (size_t i = 0; i < offers.size(); ++i) {
    const HandoverOffer& offer = offers[i];
    // The oldest beyond the newest sixteen go at once; the others once they waited two minutes.
    if (i >= skip && now - offer.created_at < kWaitBeforeOpening) continue;
    if (console) {
      ++held_for_console;
      continue;
    }
    std::optional<DiskFloorDecision> room = run_blocking(
        [&] { return check_disk_floor(data_dir, false, std::nullopt, std::nullopt, std::nullopt, store->clock()); });
    if (std::holds_alternative<DiskRefused>(*room) || std::holds_alternative<Refused>(*room)) {
      ++held_at_capacity;
      continue;
    }
    const auto release = [&] { run_blocking([&] { room.reset(); }); };
    std::optional<AsyncMutex::Guard> permit;
    if (const std::optional<PaidKind> paid = offer_paid_kind(snapshot.ok() ? &*snapshot : nullptr, offer)) {
      const Steady::duration left = deadline - Steady::now();
      if (left < kReserve) {
        ++gate_deferred;
        release();
        continue;
      }
      permit = co_await lock_within(runtime->paid_start_lock(), left - kReserve);
      if (!permit) {
        ++gate_deferred;
        release();
        continue;
      }
      std::optional<std::string> refusal =
          co_await handover_gate(deadline, store, data_dir, offer_spend(offer), *paid, TaskContext{});
      if (refusal) {
        // A refused offer leaves the waiting list without a window.
        if (run_blocking([&] { return take_handover(data_dir, offer.id, now); }).ok()) {
          log_event("handover", {{"outcome", "spend_refused"}});
        }
        permit.reset();
        release();
        continue;
      }
    }
    Result<HandoverOffer> taken = run_blocking([&] { return take_handover(data_dir, offer.id, now); });
    if (taken.ok()) {
      const Status opened = run_blocking([&] { return open_terminal(taken->script); });
      log_event("handover", {{"outcome", opened.ok() ? "terminal" : "terminal_failed"}});
    }
    permit.reset();
    release();
  }
  if (gate_deferred > 0) log_event("handover", {{"outcome", "gate_deferred"}, {"count", gate_deferred}});
  if (held_for_console > 0) log_event("handover", {{"outcome", "held_for_console"}, {"count", held_for_console}});
  if (held_at_capacity > 0) log_event("handover", {{"outcome", "held_at_capacity"}, {"count", held_at_capacity}});
}

Task<bool> handovers_step(PassContext& pass) {
  RuntimeState& runtime = pass.runtime;
  // Without the key vault's program the walk still runs: its list read is refused as not
  // installed, which it logs and which holds the next walk back for five minutes.
  Result<std::string> program = run_blocking([] { return locate_brindlepost_binary(); });
  FallbackWalkInputs inputs;
  inputs.now = pass.now_secs();
  if (program.ok()) inputs.program = std::move(*program);
  inputs.handovers_open = run_blocking([&] { return handovers_enabled(runtime.data_dir()); }) ||
                          console_present(inputs.now);
  co_await walk_fallback_chain(runtime.shared_from_this(), std::move(inputs));
  co_await open_waiting_handovers(runtime.shared_from_this(), pass.now_secs());
  co_return true;
}

}  // namespace lanternwick
