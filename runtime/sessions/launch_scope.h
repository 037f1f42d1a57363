// The launch scope of one operation: who asked for it (`LaunchedBy`) and the cell in which the
// launch code leaves the launch it registered. The scope lives in the operation's `TaskContext`,
// so every step of the operation, its blocking work included, reaches the same scope, and two
// operations never see each other's. When the operation ends, an object answer gets the
// "launch_id" of the launch made, and a failed operation marks that launch "not_started".
// Also the check of the names a `launched` operation gives for its launcher.
// Thread-safety: a scope belongs to one operation; its steps run one after the other, so the cell
// needs no lock. Marking a failed launch takes `launch_records_lock()` and blocks on files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "async/async_runtime.h"
#include "async/task_context.h"
#include "base/clock.h"
#include "base/json/json_value.h"
#include "base/result.h"
#include "core/store/account_store.h"
#include "runtime/operations/operation.h"
#include "runtime/sessions/launch_registration.h"

namespace lanternwick {

namespace launch_scope_message {
inline constexpr char kLauncherName[] = "Name the launcher with up to 64 letters, digits, dots, hyphens or underscores.";
inline constexpr char kParent[] = "Give a launch id from lanternwick sessions --history as the parent.";
inline constexpr char kStep[] =
    "Give a step-scoped launch a step id (up to 64 letters, digits, dots, hyphens or underscores) and model names "
    "of up to 128 letters, digits, dots, hyphens, underscores, slashes, colons or brackets.";
}  // namespace launch_scope_message

// The launcher a `launched` operation names, checked and cleaned: "by", "parent", "model" and
// "step" must follow their character rules (else one of the messages above); a lane, a caller's
// launch id and a caller's program that break theirs are dropped; the caller's folder becomes the
// group ("caller_project") of the most specific group holding it, and is not kept.
Result<LaunchedBy> check_launch_names(const op::LaunchedBy& given, const AccountStore& store);

// The operation's scope, or null outside one.
LaunchScope* launch_scope_of(const TaskContext& context);

// Runs `inner` with a new scope in its context: `launched_by` when given, else a copy of the
// enclosing scope's. The inner operation's answer, with "launch_id" set on an object answer when
// a launch was registered; a failure after a registration marks that launch "not_started".
using ScopedOperation = std::function<Task<Result<json::Value>>(TaskContext)>;
Task<Result<json::Value>> run_in_launch_scope(std::optional<LaunchedBy> launched_by, TaskContext context,
                                              ScopedOperation inner, const Clock& clock);

}  // namespace lanternwick
