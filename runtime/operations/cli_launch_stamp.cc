#include "runtime/operations/cli_launch_stamp.h"

#include <utility>

#include "runtime/operations/operation_classes.h"
#include "runtime/operations/operation_variants.h"

namespace lanternwick {

Operation stamp_cli_launch(Operation operation) {
  if (auto* revealed = operation.get<op::Revealed>()) {
    if (!revealed->inner.empty()) revealed->inner = stamp_cli_launch(std::move(revealed->inner));
    return operation;
  }
  if (auto* launched = operation.get<op::Launched>()) {
    if (launched->by.surface == op::LaunchSurface::window) launched->by.surface = op::LaunchSurface::cli;
    return operation;
  }
  if (!is_launching_operation(operation)) return operation;
  op::Launched wrapped;
  wrapped.by.surface = op::LaunchSurface::cli;
  wrapped.inner = std::move(operation);
  return Operation(std::move(wrapped));
}

}  // namespace lanternwick
