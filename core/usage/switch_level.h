// The usage level below which an account of a group still has room for more work: the group's
// "managed" rotation policy for the provider (the default policy when it has none) as threshold
// minus hysteresis, kept within 1 to 100 (80 with the default policy).
// Thread-safety: a pure function.
#pragma once

#include <string_view>
#include <vector>

#include "core/records/policy_records.h"

namespace lanternwick {

double rotation_switch_level(const std::vector<RotationPolicy>& policies, Provider provider, std::string_view pool);

}  // namespace lanternwick
