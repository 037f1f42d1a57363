// The health report behind the `attention` and `health` operations: one pass that reads the
// store, the service's sign-in tables and the state files of the other parts (session watch,
// limit waits, the spending questions of "spend.json", the refused board starts with this
// computer's room, the proxy's token rotation, the keychain records, the watchdog's record) into
// the attention builder's inputs. The report changes nothing, except that it deletes
// "proxy-rotated.json" once no session is left on the proxy's old token.
// Also here: the health summary, a short verdict tagged "agent-health/1" with a fixed list of
// checks built on the report.
// Thread-safety: no state; everything blocks on files and runs through the blocking bridge.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json/json_value.h"
#include "base/result.h"
#include "core/remote/serve_proof.h"
#include "core/store/account_store.h"
#include "runtime/handlers/attention_items.h"
#include "runtime/state/runtime_state.h"

namespace lanternwick {

inline constexpr char kHealthSchema[] = "agent-health/1";
inline constexpr char kHealthProduct[] = "orvane-lanternwick";

// The watchdog's findings of "watchdog.json" while fresh (checked from 900 seconds before `now`
// to 60 seconds after it) and the watchdog is on; without "duplicate_session" and
// "board_run_gone", and, with `owner_present`, without the owner's own findings. None otherwise.
std::optional<std::vector<json::Value>> health_findings(const std::filesystem::path& data_dir, int64_t now,
                                                        bool owner_present);

// What the report gathers; `runtime` is null when no service runs in this process.
Result<AttentionInputs> gather_attention_inputs(const std::filesystem::path& data_dir, AccountStore& store,
                                                RuntimeState* runtime);

// The attention list ({"count", "items"}, keys in byte order), or the store's error.
Result<json::Value> health_command(const std::filesystem::path& data_dir, AccountStore& store, RuntimeState* runtime);

// The watchdog's part of the summary: not applicable, unknown, or the fresh findings.
struct WatchdogFindings {
  enum class Form { not_applicable, unknown, list };
  Form form = Form::not_applicable;
  std::vector<json::Value> findings;
};

WatchdogFindings watchdog_findings_state(const std::filesystem::path& data_dir, RuntimeState* runtime, int64_t now);

// What the health summary says of a nonce memory that refuses every proof: the memory's state,
// its file and its lock file, and for a damaged one the command line that sets it aside
// (`reset_proofs_command`).
struct NonceMemoryFinding {
  ServeNoncesView view;
  std::string file;
  std::string lock_file;
  std::string reset_command;
};

// The tool's words that set a damaged nonce memory of `data_dir` aside, as a person pastes them:
// the tool's path (else "lanternwick"), "--data-dir DIR" for a folder other than the default,
// then "machines reset-proofs".
std::string reset_proofs_command(const std::filesystem::path& data_dir);

struct HealthSummaryInputs {
  json::Value report;  // the attention list
  json::Value bugs;    // the bug report; null when none is collected
  WatchdogFindings watchdog;
  std::string version;
  int64_t now = 0;
  bool owner_present = false;
  // The ssh entry's nonce memory when it refuses every proof of the other machines.
  std::optional<NonceMemoryFinding> nonce_memory;
};

// {"schema", "product", "version", "at", "state", "checks"}. A nonce memory that refuses every
// proof adds the check "serve_proofs" (area "connection") with a "reason" that says why and what
// to do: a lock that cannot be opened or taken, or that another process holds, "fail", count 1,
// the lock file named ("lock_file") with the system's words or the holder; damaged, "fail", count 1, the file named ("damaged_file") and the command that
// sets it aside as its fix ({"tool", "command"}); full, "fail", count `kServeNonceCapacity`; begun
// afresh, "warn", count 1.
json::Value health_summary(const HealthSummaryInputs& inputs);

// The `health` answer: the summary of the report with this computer's "pool" {"cap", "used"}.
Result<json::Value> health_answer(const std::filesystem::path& data_dir, AccountStore& store, RuntimeState* runtime);

}  // namespace lanternwick
