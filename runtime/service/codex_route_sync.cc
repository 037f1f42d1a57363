#include "runtime/service/codex_route_sync.h"

#include <optional>
#include <string>

#include "core/credentials/digest_names.h"
#include "core/external/codex_route.h"
#include "core/files/data_folder.h"
#include "runtime/state/external_hooks.h"

namespace lanternwick {
namespace {

Result<CodexRouteChange> point_at_proxy(const std::string& path, const ProxyHandle& proxy) {
  const PoolSalts salts = proxy.cells().pool_salts->copy();
  return apply_codex_route(path, proxy.address(), auto_pool_digest_name(proxy.token(), salts));
}

}  // namespace

void codex_route_outcome(const RuntimeState& runtime, bool apply, EventLog& log) {
  if (!codex_route_on(runtime.data_dir().string())) return;
  const ExternalSignInServices external = runtime_external_sign_ins(&runtime, runtime.data_dir());
  const std::optional<std::string> path = external.codex_config_path();
  if (!path) return;
  const Result<CodexRouteChange> change = apply ? point_at_proxy(*path, *runtime.proxy()) : remove_codex_route(*path);
  const char* outcome = "refused";
  if (change.ok()) {
    outcome = *change == CodexRouteChange::unchanged ? "unchanged" : apply ? "applied" : "removed";
  }
  const EventField fields[] = {{"outcome", outcome}};
  log.log("codex_route", fields);
}

}  // namespace lanternwick
