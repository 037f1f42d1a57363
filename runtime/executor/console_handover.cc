#include "runtime/executor/console_handover.h"

#include <algorithm>

#include "async/blocking.h"
#include "base/utf8.h"
#include "core/sessions/handover_switch.h"
#include "runtime/handlers/account_handlers.h"
#include "runtime/sessions/handover_offers.h"
#include "runtime/sessions/launch_scope.h"

namespace lanternwick {

Task<Result<json::Value>> continue_to_console(op::ContinueToConsole request, std::shared_ptr<RuntimeState> runtime,
                                              TaskContext context, NestedRun run_nested) {
  const std::filesystem::path data_dir = runtime->data_dir();
  if (!run_blocking(context, [&] { return handovers_enabled(data_dir); })) co_return Error{kHandoversOff};
  op::Continue next;
  next.workflow_id = request.workflow_id;
  next.id = request.id;
  next.mode = "isolated";
  next.working_directory = request.working_directory;
  next.in_place = true;
  next.for_offer = true;
  Result<json::Value> continued = co_await run_nested(Operation(std::move(next)), runtime, context);
  if (!continued.ok()) co_return continued.error();

  const AccountStore& store = *runtime->store();
  HandoverRequest offer;
  offer.data_dir = data_dir;
  offer.workflow = request.workflow_id;
  const json::Value* account = continued->is_object() ? continued->find("account") : nullptr;
  offer.account = account != nullptr && account->is_string() ? account->as_string() : request.id;
  offer.folder = request.working_directory;
  offer.answer = std::move(*continued);
  offer.created_at = store.clock().unix_now_secs();
  if (const LaunchScope* scope = launch_scope_of(context); scope != nullptr && scope->started) {
    offer.scoped_launch_id = scope->started->first;
  }
  Result<HandoverOffer> made = run_blocking(context, [&]() -> Result<HandoverOffer> {
    Result<Snapshot> snapshot = snapshot_copy(store);
    if (snapshot.ok()) offer.snapshot = std::move(*snapshot);
    return offer_handover(offer, store.clock());
  });
  if (!made.ok()) co_return made.error();
  const bool queued = run_blocking(context, [&] {
    const std::vector<HandoverOffer> waiting = list_handovers(data_dir);
    return std::any_of(waiting.begin(), waiting.end(), [&](const HandoverOffer& o) { return o.id == made->id; });
  });
  co_return sorted_object({{"agent", json::Value::string(made->agent)},
                           {"folder", json::Value::string(utf8_lossy(made->dir))},
                           {"handover", json::Value::string(made->id)},
                           {"offeredUntil", json::Value::string(made->offered_until)},
                           {"queued", json::Value::boolean(queued)},
                           {"workflow", json::Value::string(made->workflow)}});
}

}  // namespace lanternwick
