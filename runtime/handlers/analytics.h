// Usage analytics: the handle's making at the service start, the status and the person's switch,
// the notice, the shared refusal of the installation record, the preparing of events into the
// handle's queue, and one upload of queued events.
// - The handle exists only when an endpoint base and an app key are set (the settings are empty
//   by default; LANTERNWICK_ANALYTICS_BASE, loopback only, and LANTERNWICK_ANALYTICS_KEY give
//   them). Without it every status is {"available":false,"enabled":false,"notice_pending":false}.
// - Counts are on unless the person switches them off, but nothing is sent before the window has
//   shown the notice. Switching off empties the queue, the event log's error tally and
//   "error-counts.json".
// - An upload POSTs at most 25 events to base + "/api/v0/events" with the "App-Key" header, reads
//   only the answer's status, and keeps (2xx and 400/404: drops) the batch; a deferred upload
//   waits 60 s, and 600 s after a second one. The app key is never logged or answered.
// Thread-safety: the handle's locks as its header says; every call here that reads or writes a
// file blocks, so the asynchronous code calls it through the blocking bridge. `upload_analytics`
// holds no lock across its exchange.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

#include "async/async_runtime.h"
#include "async/http/endpoints.h"
#include "async/task_context.h"
#include "base/clock.h"
#include "base/json/json_value.h"
#include "base/result.h"
#include "core/records/snapshot.h"
#include "runtime/state/analytics_handle.h"
#include "runtime/state/runtime_state.h"

namespace lanternwick {

inline constexpr char kAnalyticsInstalledOnly[] = "Usage analytics are available in the installed app only.";

// The base from LANTERNWICK_ANALYTICS_BASE (when acceptable) and the key from
// LANTERNWICK_ANALYTICS_KEY; each empty otherwise.
AnalyticsSettings analytics_settings(const EnvLookup& environment = process_environment);

// The handle, or none when the base or the key is empty. The saved state is read; a missing or
// unreadable one starts anew (rule 3, installed, disclosed now, the accounts of `snapshot`
// known) and is saved. The switch follows the saved choice, on when none was made.
std::shared_ptr<AnalyticsHandle> make_analytics_handle(AnalyticsSettings settings,
                                                       const std::filesystem::path& data_dir,
                                                       const Snapshot& snapshot, std::shared_ptr<HttpClient> client,
                                                       const Clock& clock, RandomSource& random = system_random());

json::Value analytics_unavailable_answer();
// "available", "enabled", "held" (null, "shared_unreadable" or "notice"), "installation_id",
// "notice_pending", "notice_version", "sending", "shared_no".
json::Value analytics_answer(AnalyticsHandle& handle);
// The person's choice; a first choice also counts as the notice seen. Answers the status.
json::Value set_analytics(AnalyticsHandle& handle, bool enabled);
// The notice acknowledged (once: a second call changes nothing), or only shown.
json::Value analytics_notice_seen(AnalyticsHandle& handle);
json::Value analytics_notice_shown(AnalyticsHandle& handle);

// The `analytics` operation: the status, or with `enabled` the switch.
Result<json::Value> analytics_operation(RuntimeState* runtime, std::optional<bool> enabled);

// Saves the state (the caller holds the state lock); a failure is logged as
// "analytics_state_unwritable" {"file":"analytics-state"}.
void write_analytics_state(AnalyticsHandle& handle, const AnalyticsState& state);
size_t queued_event_count(AnalyticsHandle& handle);
void clear_analytics_queue(AnalyticsHandle& handle);

enum class SharedRefusal { changed, unchanged, unreadable };
// A shared "analytics": false in the installation record switches off a state without the
// person's choice (unless it has sent under rule 3 or later).
SharedRefusal apply_shared_refusal(AnalyticsState& state, const std::filesystem::path& data_dir);

// Queues the event when switched on and the installation record can be had (read, or made):
// the props gain "install_id", "iid" and "environment", the system props are added, and the
// event takes the session, the time and the next sequence number. The oldest events go beyond
// 200. False when nothing was queued.
bool prepare_analytics_event(AnalyticsHandle& handle, std::string_view name, json::Value::Members props);

// One flush of the queue; see the header's notes.
Task<void> upload_analytics(std::shared_ptr<AnalyticsHandle> handle, TaskContext context);

// Starts one flush as a task of its own on `executor`; nobody waits for it.
void start_analytics_flush(std::shared_ptr<AnalyticsHandle> handle, const IoExecutor& executor);

}  // namespace lanternwick
