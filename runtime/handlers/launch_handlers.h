// The `launch` operation's blocking halves: the checks before the launch (the running proxy, the
// agent arguments, the holder's mode, a delegated seat launched headless running managed), and the launch itself between setting and clearing this thread's launch
// holder name, with its answer. The executor awaits the sign-in renewal of an isolated launch
// between the two.
// Thread-safety: any thread; both halves block (the store, files, child processes) and run
// through the blocking bridge. The holder name lives in the calling thread's slot only for the
// length of `run_launch`.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/json/json_value.h"
#include "base/result.h"
#include "runtime/operations/operation.h"
#include "runtime/sessions/agent_launch.h"
#include "runtime/state/runtime_state.h"

namespace lanternwick {

namespace launch_arm_message {
inline constexpr char kHolderIsolated[] = "An agent launches the account given to it isolated: use --mode isolated.";
inline constexpr char kTerminalRequested[] = "Terminal launch requested. Provider response is not yet verified.";
}  // namespace launch_arm_message

// The running proxy's address and token, or the running-service message.
Result<ProxyBinding> require_proxy_binding(const RuntimeState* runtime);

// The checks before the launch; `request.mode` may become "managed" (`manage_delegated_launch`:
// a headless, isolated launch of a delegated Claude seat without a holder name), after which the
// executor passes a paid start through the spend gate (`spend_gate_subject`). The proxy binding to
// launch with.
Result<ProxyBinding> begin_launch(RuntimeState* runtime, const AccountStore& store, op::Launch& request);

// The launch with this thread's holder name set around it, and its answer: {"script",
// "agent_tools"} in place, {"message", "agent_tools"} in a terminal window.
Result<json::Value> run_launch(AccountStore& store, const std::filesystem::path& data_dir, const ProxyBinding& proxy,
                               const op::Launch& request, LaunchScope* scope);

}  // namespace lanternwick
