// The level at which a group's managed rotation lets an account go: the first managed policy of
// the provider and group, else the default one, as threshold minus hysteresis within 1 to 100.
#include "core/records/policy_records.h"

#include <gtest/gtest.h>

namespace lanternwick {
namespace {

RotationPolicy policy(Provider provider, std::string pool, std::string target, double threshold, double hysteresis) {
  RotationPolicy p = default_rotation_policy(provider, std::move(pool));
  p.target = std::move(target);
  p.threshold_percent = threshold;
  p.hysteresis_percent = hysteresis;
  return p;
}

TEST(ManagedRelease, TheFirstManagedPolicyOfTheGroupGivesTheLevelWithinOneToHundred) {
  struct Case {
    std::vector<RotationPolicy> policies;
    double level;
  };
  const Case cases[] = {
      {{}, 80},
      {{policy(Provider::claude, "g", "managed", 95, 0)}, 95},
      {{policy(Provider::claude, "g", "managed", 10, 20)}, 1},
      {{policy(Provider::claude, "g", "managed", 150, 10)}, 100},
      // Another group, provider or target is no policy of this group: the default stands.
      {{policy(Provider::claude, "other", "managed", 50, 0), policy(Provider::codex, "g", "managed", 50, 0),
        policy(Provider::claude, "g", "claude_cli", 50, 0)},
       80},
      {{policy(Provider::claude, "g", "managed", 60, 5), policy(Provider::claude, "g", "managed", 90, 0)}, 55},
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(managed_release_percent(c.policies, Provider::claude, "g"), c.level)
        << c.policies.size() << " policies";
  }
}

}  // namespace
}  // namespace lanternwick
