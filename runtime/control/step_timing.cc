#include "runtime/control/step_timing.h"

#include <memory>

#include "async/task_context.h"
#include "runtime/control/control_server.h"

namespace lanternwick {

void record_step_ms(std::string_view name, std::chrono::steady_clock::time_point started) {
  const TaskContext* context = TaskContext::current();
  std::shared_ptr<RequestMeasurements> measurements = context != nullptr ? context->get<RequestMeasurements>() : nullptr;
  if (measurements == nullptr) return;
  const auto elapsed = std::chrono::steady_clock::now() - started;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  measurements->add_step_ms(name, ms > 0 ? static_cast<uint64_t>(ms) : 0);
}

}  // namespace lanternwick
