#include "runtime/operations/request_context.h"

#include "core/log/event_log.h"

namespace lanternwick {

std::string_view operation_name(const Operation& operation) {
  const Operation* current = &operation;
  for (;;) {
    if (const auto* launched = current->get<op::Launched>()) {
      if (launched->inner.empty()) return "unknown";
      current = &launched->inner;
    } else if (const auto* revealed = current->get<op::Revealed>()) {
      if (revealed->inner.empty()) return "unknown";
      current = &revealed->inner;
    } else {
      return current->wire_name();  // the variant table's own text: interned for the process
    }
  }
}

RequestContext build_request_context(Operation operation) {
  auto* revealed = operation.get<op::Revealed>();
  if (!revealed || revealed->inner.empty()) return RequestContext{std::move(operation), false};
  log_event("isolation_revealed", {{"operation", std::string(operation_name(revealed->inner))}});
  Operation inner = std::move(revealed->inner);
  return RequestContext{std::move(inner), true};
}

}  // namespace lanternwick
