// The status of a saved Z.ai key: its record and, when asked, what Z.ai says of it. The quota is
// read afresh every time; a model probe tells apart an account that shows a quota but has no
// coding plan, and its outcome is kept for ten minutes per base address and key in a probe
// cache (the key itself is never kept, only a digest of it).
// Loops: the coroutines run on the calling task's loop; the secret is read on the blocking
// bridge. Thread-safety: a `ZaiProbeCache` may be shared by any tasks on any threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async/async_runtime.h"
#include "async/http/endpoints.h"
#include "async/http/http_client.h"
#include "base/clock.h"
#include "base/guarded.h"
#include "base/json/json_value.h"
#include "base/result.h"
#include "core/store/account_store.h"

namespace lanternwick {

inline constexpr char kDefaultZaiBase[] = "https://api.z.ai";
inline constexpr std::string_view kZaiProbeModel = "glm-4.7";

// What a probe learned: nothing wrong (no message) or the message shown in the quota's place.
using ZaiProbeOutcome = std::optional<std::string>;

class ZaiProbeCache {
 public:
  // The outcome kept for `digest` when it is at most 599 whole seconds old at `now`; older
  // entries are dropped on the way.
  std::optional<ZaiProbeOutcome> lookup(uint64_t digest, std::chrono::steady_clock::time_point now);
  // Replaces whatever was kept for `digest`.
  void record(uint64_t digest, std::chrono::steady_clock::time_point taken, ZaiProbeOutcome outcome);

 private:
  struct Entry {
    std::chrono::steady_clock::time_point taken;
    uint64_t digest = 0;
    ZaiProbeOutcome outcome;
  };
  Guarded<std::vector<Entry>> entries_;
};

// The cache every status of this process shares.
ZaiProbeCache& process_zai_probe_cache();

struct ZaiServices {
  std::shared_ptr<HttpClient> client;  // null when no client could be built
  std::string base;
  ZaiProbeCache* probes = nullptr;
  const Clock* clock = nullptr;  // its steady time ages the probe cache
};

// The process's client (one built for this call), `zai_base()`, the process cache and clock.
ZaiServices process_zai_services();

// LANTERNWICK_ZAI_BASE when it is UTF-8 text that begins "http://127.0.0.1:" and holds no "@", else
// Z.ai's public API.
std::string zai_base(const EnvLookup& environment = process_environment);

// SipHash-1-3 with a zero key over the base, 0xFF, the key, 0xFF.
uint64_t zai_probe_digest(std::string_view base, std::string_view key);

// The plan quota of `key`, or the message that stands in its place.
Task<Result<json::Value>> read_zai_quota(ZaiServices services, std::string key);

// One request to a coding model with `key` (the saved model when it is a plain model name, else
// `kZaiProbeModel`), unless the cache answers. A probe that got no answer is not kept and
// reports nothing wrong.
Task<ZaiProbeOutcome> probe_zai_models(ZaiServices services, std::string key, std::optional<std::string> model);

// The `agent_key_status` answer for the saved Z.ai key `key`: its record's fields, "credit" and
// "credit_error" null, and with `credit` the quota or the message in its place. Fails only when
// the key's secret cannot be read.
Task<Result<json::Value>> zai_key_status(std::shared_ptr<AccountStore> store, AgentKey key, bool credit,
                                         ZaiServices services);

}  // namespace lanternwick
