#include "runtime/monitor/handovers_step.h"

#include "async/blocking.h"
#include "core/agents/brindlepost_tool.h"
#include "core/sessions/handover_records.h"
#include "core/sessions/handover_switch.h"
#include "runtime/monitor/fallback_walk.h"

namespace lanternwick {

Task<bool> handovers_step(PassContext& pass) {
  Result<std::string> program = run_blocking([] { return locate_brindlepost_binary(); });
  if (!program.ok()) co_return true;
  RuntimeState& runtime = pass.runtime;
  FallbackWalkInputs inputs;
  inputs.now = pass.now_secs();
  inputs.program = std::move(*program);
  inputs.handovers_open = run_blocking([&] { return handovers_enabled(runtime.data_dir()); }) ||
                          console_present(inputs.now);
  co_await walk_fallback_chain(runtime.shared_from_this(), std::move(inputs));
  co_return true;
}

}  // namespace lanternwick
