// The first fatal step of the service's boot: take the account store, start the local proxy and
// run the start-up migrations around it, ending with the runtime state.
// - The store is taken under "instance.lock"; a stored Claude API key without a pay-per-token
//   group gets that group ("tokens_group_made").
// - The proxy starts on the port and token of "proxy.json". A request file
//   ("proxy-rotate-request.json", deleted at every start) or a taken port rotates the token: the
//   proxy starts again with a fresh token (on a port the system chooses when the old one was
//   free), "proxy_rotated" says why and "proxy-rotated.json" records when.
// - The proxy's shared cells get the groups' salts, the capability migration deadline and the
//   project folder table; "proxy.json" is saved when it changed.
// - When the port moved or the token rotated, the agents' launch files are pointed at the new
//   address, carrying every capability of the old token over to the new one; a moved port also
//   logs "proxy_port_changed".
// - The runtime state gets the usage holds ("usage-holds.json", "usage-provider-holds.json") and
//   the limit evidence ("limit-evidence.json") kept from earlier runs.
// - While the Codex route is switched on, Codex's "config.toml" is pointed at the new proxy
//   (runtime/service/codex_route_sync).
// No token, salt or capability text reaches an event.
// Thread-safety: called once per process by the boot, from a task on the runtime; blocking steps
// run through the bridge.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>

#include "async/async_runtime.h"
#include "async/http/endpoints.h"
#include "base/clock.h"
#include "base/result.h"
#include "core/credentials/credential_storage.h"
#include "core/log/event_log.h"
#include "proxy/outgoing_request.h"
#include "proxy/proxy_cells.h"
#include "runtime/state/runtime_state.h"

namespace lanternwick {

// The provider origins the proxy sends to: each variable's loopback override, or the public one.
ProviderBases proxy_provider_bases(const EnvLookup& environment = process_environment);

struct ProxyStartOptions {
  Clock* clock = &system_clock();
  EventLog* log = &process_event_log();
  // The pause between two tries of the saved port while it is busy.
  std::chrono::milliseconds bind_retry_wait = std::chrono::milliseconds(100);
  // The port a requested rotation asks for while the old port was free; none (always, outside
  // tests) lets the system choose.
  std::optional<uint16_t> requested_rotation_port;
};

// The runtime state with the running proxy, or the store's message (among them "Another
// Lanternwick instance owns this account storage") or the proxy's ("Local proxy could not
// start.") unchanged. `start`: what the runtime state keeps of the boot's own reads.
Task<Result<std::shared_ptr<RuntimeState>>> start_proxy_and_migrate(std::filesystem::path data_dir,
                                                                    std::shared_ptr<CredentialStorage> storage,
                                                                    ProxyCells cells, ProxyStartOptions options = {},
                                                                    StartFacts start = {});

}  // namespace lanternwick
