#include "core/usage/switch_level.h"

#include <string>

namespace lanternwick {

double rotation_switch_level(const std::vector<RotationPolicy>& policies, Provider provider, std::string_view pool) {
  RotationPolicy chosen = default_rotation_policy(provider, std::string(pool));
  for (const RotationPolicy& p : policies) {
    if (p.provider == provider && p.pool == pool && p.target == "managed") {
      chosen = p;
      break;
    }
  }
  const double level = chosen.threshold_percent - chosen.hysteresis_percent;
  if (!(level >= 1)) return 1;
  return level > 100 ? 100 : level;
}

}  // namespace lanternwick
