// "remote-usage.json" reads back what was written, and any fault of the file (size, form, a
// second value, a wrong type) reads as no machine at all rather than half a map.
#include "core/remote/remote_usage.h"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

using testing::TempDir;

MachineRead full_read() {
  MachineRead m;
  m.tried_at = 100;
  m.as_of = 90;
  m.failures = 0;
  m.accounts = {AccountRead{"a1", 42.5, 80, "ok", true, {UsageWindow{"five_hour", 12, 200}}, 300},
                AccountRead{"a2", std::nullopt, std::nullopt, std::nullopt, std::nullopt, {}, std::nullopt}};
  m.sessions = SessionsRead{{{"needs_you", 1}, {"running", 2}},
                            {SessionRead{"s1", "needs_you", "stuck", "claude", "l1", std::nullopt, 70}},
                            {"watch"}};
  m.health = HealthRead{"degraded", {{"owner", "ok"}, {"proxy", "fail"}}};
  m.call = "status";
  m.leases_at = 95;
  m.lease_failed = true;
  m.restricted = true;
  m.health_since = 60;
  m.short_groups = std::vector<ShortGroup>{{"default", "claude", true, 50}};
  m.at_risk_groups = std::vector<ShortGroup>{};
  m.pool = PoolRead{std::nullopt, 3};
  return m;
}

TEST(RemoteUsage, WritesCompactSortedAndReadsBack) {
  RemoteUsage machines{{"zeta", full_read()}, {"alpha", MachineRead{.tried_at = 5, .failures = 4294967295u}}};
  const std::string text = write_remote_usage(machines);
  EXPECT_EQ(text.find_first_of(" \n\t"), std::string::npos) << text;
  EXPECT_LT(text.find("\"alpha\""), text.find("\"zeta\""));
  // Every member that may be null is written, null when it has no value; only the members that
  // are left out when absent are missing.
  EXPECT_NE(text.find(R"("alpha":{"tried_at":5,"as_of":null,"reason":null,"failures":4294967295,"accounts":[],)"
                      R"("sessions":null,"health":null,"call":null,"status_unknown_at":null,"leases_at":null,)"
                      R"("lease_failed":false,"restricted":false,"health_since":null,"sessions_since":null})"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"({"id":"s1","group":"needs_you","why":"stuck","agent":"claude","launch_id":"l1","session_id":null,"since":70})"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"({"id":"a2","used_percent":null,"usage_status":null,"enabled":null})"), std::string::npos);

  TempDir dir;
  dir.write(kRemoteUsageFile, text);
  EXPECT_EQ(read_remote_usage(dir.path()), machines);
}

TEST(RemoteUsage, AnyFaultReadsAsNoMachine) {
  const std::string good = R"({"machines":{"peer":{"tried_at":1}}})";
  const struct {
    const char* name;
    std::string text;
    size_t machines;
  } cases[] = {
      {"empty", "", 0},
      {"array", "[]", 0},
      {"no machines", "{}", 0},
      {"extra top-level member", R"({"v":1,"machines":{"peer":{"tried_at":1}}})", 1},
      {"the map inside an array", R"([{"peer":{"tried_at":1}}])", 1},
      {"second value", good + good, 0},
      {"machines twice", R"({"machines":{},"machines":{}})", 0},
      {"no tried_at", R"({"machines":{"peer":{"failures":1}}})", 0},
      {"negative failures", R"({"machines":{"peer":{"tried_at":1,"failures":-1}}})", 0},
      {"null lease_failed", R"({"machines":{"peer":{"tried_at":1,"lease_failed":null}}})", 0},
      {"unknown member", R"({"machines":{"peer":{"tried_at":1,"later":[1]}}})", 1},
      {"one bad machine", R"({"machines":{"a":{"tried_at":1},"b":{"tried_at":"x"}}})", 0},
      {"short group without critical", R"({"machines":{"p":{"tried_at":1,"short":[{"pool":"g","provider":"claude","since":4}]}}})", 1},
      {"short group without since", R"({"machines":{"p":{"tried_at":1,"short":[{"pool":"g","provider":"claude","critical":true}]}}})", 0},
      {"health without state", R"({"machines":{"p":{"tried_at":1,"health":{"checks":{}}}}})", 1},
      {"row without why", R"({"machines":{"p":{"tried_at":1,"sessions":{"rows":[{"id":"s","group":"running"}]}}}})", 0},
      {"account without id", R"({"machines":{"p":{"tried_at":1,"accounts":[{"used_percent":1}]}}})", 0},
      // A short group needs its pool, provider and since, a pool its used, in either form.
      {"short group as three values", R"({"machines":{"p":{"tried_at":1,"at_risk":[["g","claude",false]]}}})", 0},
      {"short group as four values", R"({"machines":{"p":{"tried_at":1,"at_risk":[["g","claude",false,0]]}}})", 1},
      {"pool with used alone", R"({"machines":{"p":{"tried_at":1,"pool":{"used":3}}}})", 1},
      {"pool without used", R"({"machines":{"p":{"tried_at":1,"pool":{"cap":4}}}})", 0},
      {"pool with a negative cap", R"({"machines":{"p":{"tried_at":1,"pool":{"cap":-1,"used":3}}}})", 0},
      {"pool cap above 32 bits", R"({"machines":{"p":{"tried_at":1,"pool":{"cap":4294967296,"used":3}}}})", 0},
      {"pool as cap and used", R"({"machines":{"p":{"tried_at":1,"pool":[null,3]}}})", 1},
      {"pool as one value", R"({"machines":{"p":{"tried_at":1,"pool":[3]}}})", 0},
      {"oversized", R"({"machines":{},"pad":")" + std::string(2 * 1048576, 'x') + "\"}", 0},
  };
  for (const auto& c : cases) {
    TempDir dir;
    dir.write(kRemoteUsageFile, c.text);
    EXPECT_EQ(read_remote_usage(dir.path()).size(), c.machines) << c.name;
  }
  TempDir missing;
  EXPECT_TRUE(read_remote_usage(missing.path()).empty());
}

TEST(RemoteUsage, HealthProblemsAndAttentionRows) {
  MachineRead m = full_read();
  EXPECT_TRUE(has_health_problem(m));
  m.health->checks = {{"owner", "ok"}, {"proxy", "ok"}};
  EXPECT_FALSE(has_health_problem(m));
  m.health->checks = {{"owner", "warn"}};
  EXPECT_TRUE(has_health_problem(m));
  ASSERT_EQ(needs_you_rows(m).size(), 1u);
  m.sessions->rows.push_back(SessionRead{"s2", "needs_you", "asking", {}, {}, {}, {}});
  m.sessions->rows.push_back(SessionRead{"s3", "running", "duplicate", {}, {}, {}, {}});
  m.sessions->rows.push_back(SessionRead{"s4", "needs_you", "limit", {}, {}, {}, {}});
  m.sessions->rows.push_back(SessionRead{"s5", "needs_you", "duplicate", {}, {}, {}, {}});
  m.failures = 2;
  const std::vector<const SessionRead*> rows = needs_you_rows(m);
  ASSERT_EQ(rows.size(), 2u);  // in row order, as references into the reading
  EXPECT_EQ(rows[0], &m.sessions->rows.at(0));
  EXPECT_EQ(rows[1], &m.sessions->rows.at(4));
  m.failures = 3;  // a machine that stopped answering has no fresh problems to show
  EXPECT_FALSE(has_health_problem(m));
  EXPECT_TRUE(needs_you_rows(m).empty());
  m.failures = 0;
  m.sessions.reset();
  EXPECT_TRUE(needs_you_rows(m).empty());
}

}  // namespace
}  // namespace lanternwick
