// What every operation passes through before it runs, on every road: the request context (the
// operation without its outer `revealed` wrapper, and whether the person asked to see hidden
// isolated names) and the short name under which the log shows an operation.
// Thread-safety: pure apart from the event log; any thread may call.
#pragma once

#include <string_view>

#include "runtime/operations/operation.h"

namespace lanternwick {

struct RequestContext {
  Operation operation;
  bool revealed = false;
};

// Takes off one outer `revealed` (logging "isolation_revealed" with the inner operation's name);
// any other operation comes back unchanged with `revealed` false.
RequestContext build_request_context(Operation operation);

// The wire name of the innermost operation through `launched` and `revealed` wrappers. The text
// lives as long as the process; "unknown" for an empty wrapper.
std::string_view operation_name(const Operation& operation);

}  // namespace lanternwick
