#include "runtime/monitor/renewal_engine.h"

namespace lanternwick {

Task<RenewalVerdict> RenewalEngine::run_usage_renewal(const std::string&, bool) { co_return RenewalVerdict::none; }

Task<std::optional<ExternalIdentity>> RenewalEngine::fetch_profile_identity(const std::string&) {
  co_return std::nullopt;
}

}  // namespace lanternwick
